# Service files and the Debian package (scripts/package builds it with
# CPack's DEB generator, configured with -DCMAKE_INSTALL_PREFIX=/usr).
#
# Installed by every `cmake --install`: the systemd unit, the service's
# settings file (/etc/default/webkvd when the prefix is /usr) and the licence.
# Debian's own conventions (compressed manuals, changelog, lintian overrides)
# are applied only when CPack builds the package.

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(WEBKVD_PACKAGE_NAME webkvd)
set(WEBKVD_PACKAGE_MAINTAINER "The store access layer developers <webkvd-dev@example.org>")
# Date of the changelog entry of this version (RFC 5322 form).
set(WEBKVD_CHANGELOG_DATE "Sat, 12 Dec 2026 12:00:00 +0000")
# The upload directory webkvd uses without WEBKVD_UPLOAD_DIR; the unit
# creates it.
set(WEBKVD_UPLOAD_DIR_DEFAULT /tmp/upload/)
set(WEBKVD_PROGRAM ${CMAKE_INSTALL_FULL_SBINDIR}/webkvd)
# The example web root the shipped settings serve, so that the service
# starts as installed.
set(WEBKVD_WWW_DIR ${CMAKE_INSTALL_FULL_DATADIR}/webkvd/www)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/webroot/ DESTINATION ${CMAKE_INSTALL_DATADIR}/webkvd/www)
configure_file(${packaging_dir}/webkvd.default.in ${PROJECT_BINARY_DIR}/packaging/webkvd.default @ONLY)

configure_file(${packaging_dir}/webkvd.service.in ${PROJECT_BINARY_DIR}/packaging/webkvd.service @ONLY)
# systemd reads units from lib/ under the prefix, never from a multiarch
# directory.
install(FILES ${PROJECT_BINARY_DIR}/packaging/webkvd.service DESTINATION lib/systemd/system)
# Under the prefix /usr the settings belong in /etc; any other prefix keeps
# them inside (a relative destination, so `cmake --install --prefix DIR`
# never writes to the build machine's /etc).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(webkvd_settings_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
else()
  set(webkvd_settings_dir ${CMAKE_INSTALL_SYSCONFDIR}/default)
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/webkvd.default DESTINATION ${webkvd_settings_dir} RENAME webkvd)
# The access log's rotation, which reloads the server after each.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(webkvd_logrotate_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
else()
  set(webkvd_logrotate_dir ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
endif()
install(FILES ${packaging_dir}/webkvd.logrotate DESTINATION ${webkvd_logrotate_dir} RENAME webkvd)
install(FILES ${packaging_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_file(${packaging_dir}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
install(CODE "set(webkvd_changelog \"${PROJECT_BINARY_DIR}/packaging/changelog\")
set(webkvd_overrides \"${packaging_dir}/lintian-overrides\")
set(webkvd_docdir \"${CMAKE_INSTALL_DOCDIR}\")
set(webkvd_mandir \"${CMAKE_INSTALL_MANDIR}\")
set(webkvd_package \"${WEBKVD_PACKAGE_NAME}\")")
install(CODE [[
if(WEBKVD_DEBIAN_PACKAGE)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # Debian keeps manuals and changelogs compressed at the highest level,
  # without a time stamp in the gzip header (reproducible builds).
  file(GLOB_RECURSE manuals "${root}/${webkvd_mandir}/*")
  foreach(page IN LISTS manuals)
    if(NOT page MATCHES "\\.gz$")
      execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  file(COPY "${webkvd_changelog}" DESTINATION "${root}/${webkvd_docdir}")
  execute_process(COMMAND gzip -9nf "${root}/${webkvd_docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
  file(COPY_FILE "${webkvd_overrides}" "${root}/share/lintian/overrides/${webkvd_package}")
endif()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${WEBKVD_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WEBKVD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web front end and command-line client of a device key-value store")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "webkvd serves a device's web pages over HTTP and HTTPS, offers them a JSON
data API onto the key-value store, runs the device's scripts and CGI
programs, stores uploads and passes other requests to a backend web server.
rook reads and writes store keys from the shell.
.
Licence: MIT (Expat).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build names its target (the toolchain file sets WEBKVD_DEB_ARCH);
# otherwise dpkg names the build machine's.
if(WEBKVD_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${WEBKVD_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# webkvd opens the TLS library (for an HTTPS listener only) and zlib (to
# unpack a precompressed file) at run time, so the library scan cannot see
# them: they are named here; the scan's list is added.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0), zlib1g")
# Packed relocations (webkvd/CMakeLists.txt) need the loader of glibc 2.36,
# a version the library scan does not see.
if(WEBKVD_PACKED_RELOCS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_CUSTOM_INSTALL_VARIABLES WEBKVD_DEBIAN_PACKAGE=ON)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/webkvd\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/webkvd\n")
# Maintainer scripts as debhelper writes them for a unit that is neither
# enabled nor started on installation: daemon-reload after install and
# removal, the service stopped before removal, its state purged with the
# package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm)
include(CPack)
