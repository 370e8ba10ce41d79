# Cross build for a 32-bit ARM device (hard-float) with Debian's cross
# compilers and multiarch libraries:
#
#   sudo dpkg --add-architecture armhf && sudo apt-get update
#   sudo apt-get install g++-arm-linux-gnueabihf libssl-dev:armhf zlib1g-dev:armhf libboost1.81-dev
#   cmake -S . -B build-arm -G Ninja -DWEBKVD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
#   cmake --build build-arm
#   DESTDIR=$PWD/rootfs cmake --install build-arm --strip
#
# (--strip leaves out the symbols: the program is a fraction of its size.)
# scripts/package --arch armhf makes the Debian package for the target.
# (The prefix is given when configuring: the systemd unit names the program's
# installed path, and the prefix /usr puts the settings in /etc/default.)
# Boost is used for its headers only: Debian's cross compiler searches
# /usr/include after its own directories, so the build machine's copy serves.
# scripts/test-arm does all of this and runs the tests under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
# The Debian architecture of the target, for the package.
set(WEBKVD_DEB_ARCH armhf)

set(cross_triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
# Debian keeps the target's libraries in /usr/lib/<triple> (multiarch) and
# the cross toolchain's own files in /usr/<triple>.
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triple})
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple} /usr)

# Programs run on the build machine; libraries and headers come from the
# target's directories (the host's x86-64 ones are never searched).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# 64-bit file offsets: uploads and served files may pass 2 GiB, and a 32-bit
# readdir() fails with EOVERFLOW on file systems with 64-bit directory
# cookies (ext4 seen from a 64-bit kernel, network file systems).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${cross_triple}/pkgconfig:/usr/share/pkgconfig)
