# Cross build for a 64-bit ARM device (arm64) with Debian's cross compilers
# and multiarch libraries:
#
#   sudo dpkg --add-architecture arm64 && sudo apt-get update
#   sudo apt-get install g++-aarch64-linux-gnu libssl-dev:arm64 zlib1g-dev:arm64 libboost1.81-dev
#   cmake -S . -B build-arm64 -G Ninja -DWEBKVD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#   cmake --build build-arm64
#   DESTDIR=$PWD/rootfs cmake --install build-arm64 --strip
#
# scripts/package --arch arm64 makes the Debian package for the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# The Debian architecture of the target, for the package.
set(WEBKVD_DEB_ARCH arm64)

set(cross_triple aarch64-linux-gnu)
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

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${cross_triple}/pkgconfig:/usr/share/pkgconfig)
