# Installing and the Debian package: `cmake --install` puts the programs, the language library,
# the desktop entry and the icon in place; `cpack -G DEB` makes a .deb of the same files whose
# dependencies are Debian 12's packages.
include(GNUInstallDirs)

install(TARGETS quivern-get quivern-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quivern)
  install(TARGETS quivern RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# What Debian asks of a package beside the programs: the copyright file, the changelog and the
# manual pages, the latter two compressed with gzip -9n (no name or time stamp inside).
find_program(QUIVERN_GZIP gzip REQUIRED)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/quivern)
set(_compressed "")
foreach(_pair changelog:changelog.Debian quivern.1:quivern.1 quivern-get.1:quivern-get.1
               quivern-update.1:quivern-update.1)
  string(REPLACE ":" ";" _parts ${_pair})
  list(GET _parts 0 _source)
  list(GET _parts 1 _name)
  set(_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/${_name}.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${QUIVERN_GZIP} ${_packaging}/${_source} ${_gz}
    DEPENDS ${_packaging}/${_source}
    COMMENT "Compressing ${_name}"
    VERBATIM)
  list(APPEND _compressed ${_gz})
endforeach()
add_custom_target(quivern_package_documents ALL DEPENDS ${_compressed})
install(FILES ${_packaging}/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
  DESTINATION ${_docdir})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/quivern.1.gz
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/quivern-get.1.gz
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/quivern-update.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quivern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision of the package (the changelog's first entry carries the same version).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "Quivern")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Usenet binary downloader for NZB files")
# One string with its own line breaks: CMake would join a list of several with ";", which would
# show in the description; cpack indents each line as the control file wants.
set(CPACK_PACKAGE_DESCRIPTION
  "Quivern downloads binary postings from Usenet described by NZB files, over\n\
several NNTP connections with TLS and SOCKS proxies, then joins, verifies,\n\
repairs (PAR2) and unpacks (RAR, 7z, ZIP) them.\n\
The package holds the window program quivern and the terminal program\n\
quivern-get, which share their settings.")
set(CPACK_PACKAGE_CONTACT "Quivern developers <quivern@quivern.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.36), libstdc++6 (>= 12), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6dbus6 (>= 6.4), libqt6svg6 (>= 6.4), qt6-qpa-plugins, libssl3 (>= 3.0), libxml2 (>= 2.9), libarchive13, libcurl4 (>= 7.88), par2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils, shared-mime-info, qt6-translations-l10n")
include(CPack)
