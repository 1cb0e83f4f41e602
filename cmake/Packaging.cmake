# Installing and the Debian package: `cmake --install` puts the programs, the language library,
# the desktop entry and the icon in place; `cpack -G DEB` makes a .deb of the same files whose
# dependencies are Debian 12's packages.
include(GNUInstallDirs)

install(TARGETS quivern-get quivern-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quivern)
  install(TARGETS quivern RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quivern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quivern")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Usenet binary downloader for NZB files")
set(CPACK_PACKAGE_DESCRIPTION
  "Quivern downloads binary postings from Usenet described by NZB files, over several NNTP\n"
  "connections with TLS and SOCKS proxies, then joins, verifies, repairs (PAR2) and unpacks\n"
  "(RAR) them. The package holds the window program and the headless quivern-get.")
set(CPACK_PACKAGE_CONTACT "Quivern developers <quivern@quivern.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.36), libstdc++6 (>= 12), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6dbus6 (>= 6.4), libqt6svg6 (>= 6.4), qt6-qpa-plugins, libssl3 (>= 3.0), libxml2 (>= 2.9), libarchive13, libcurl4 (>= 7.88), par2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils, shared-mime-info")
include(CPack)
