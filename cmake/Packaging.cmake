# Install layout and the Debian package (`make package`, CPack DEB generator).
#
#   DESTDIR=/tmp/stage cmake --install build --prefix /usr
#   cd build && cpack -G DEB
#
# Every destination is relative to the install prefix, so DESTDIR and --prefix
# both work. The daemon itself is installed to sbin by src/app.

include(GNUInstallDirs)

set(MARROWGATE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the install prefix")

# The manual page is kept in the repository as plain roff and compressed here,
# as Debian installs manual pages.
find_program(MARROWGATE_GZIP gzip REQUIRED)
set(mg_manpage ${CMAKE_BINARY_DIR}/man/marrowgate.8)
add_custom_command(OUTPUT ${mg_manpage}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/marrowgate.8 ${mg_manpage}
  COMMAND ${MARROWGATE_GZIP} -9nf ${mg_manpage}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/marrowgate.8
  COMMENT "Compressing marrowgate.8"
  VERBATIM)
add_custom_target(mg_manpage ALL DEPENDS ${mg_manpage}.gz)

install(FILES ${mg_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/marrowgate.service DESTINATION ${MARROWGATE_SYSTEMD_UNIT_DIR})
install(FILES packaging/config.example.yaml packaging/nftables.example.nft
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# config.example.yaml names /usr/share/marrowgate/sql/lease-events.sql.
install(DIRECTORY packaging/sql/ DESTINATION ${CMAKE_INSTALL_DATADIR}/marrowgate/sql
        FILES_MATCHING PATTERN "*.sql")

# --- Debian package ---------------------------------------------------------

set(MARROWGATE_PACKAGE_MAINTAINER "marrowgate maintainers <maintainers@marrowgate.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
# Empty: the package version is the release alone (marrowgate_0.9.3_amd64.deb).
set(MARROWGATE_PACKAGE_RELEASE "" CACHE STRING "Debian revision of the package, if any")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marrowgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MARROWGATE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "subscriber state controller for broadband routers")
# Debian wants the long description in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "marrowgate watches subscriber VLAN interfaces, their routes and neighbour"
  "entries over rtnetlink, records them in a JSON state file and restores them"
  "into the kernel at start-up, so that subscribers keep their state across"
  "reboots. It also keeps a lookup index, garbage-collects stale entries,"
  "maintains an nftables set of subscriber interfaces, sends IPv6 router"
  "advertisements or writes a radvd configuration, follows a Kea DHCP lease"
  "database in PostgreSQL and answers an HTTP JSON API.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(MARROWGATE_PACKAGE_RELEASE)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${MARROWGATE_PACKAGE_RELEASE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries the daemon links, as Debian 12 names them; the
# packaging tests compare this list with the libraries of the built binary.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.4), libmnl0 (>= 1.0.4-1~), \
libyaml-cpp0.7 (>= 0.7.0), libboost-json1.81.0 (>= 1.81.0), libpq5 (>= 9.2~beta3), \
libfmt9 (>= 9.1.0+ds1), libsystemd0 (>= 252)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nftables")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "radvd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)
