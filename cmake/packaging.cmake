# What `cmake --install` puts where, and the packages CPack makes of it: a
# .deb on Linux, a .zip of portcheck.exe and a short text on Windows.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS portcheck RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "portcheck-${PROJECT_VERSION}-windows-x64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS portcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Installed compressed, as man pages are on Debian.
  configure_file(${PROJECT_SOURCE_DIR}/man/portcheck.1 ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1 @ONLY)
  find_program(PORTCHECK_GZIP gzip REQUIRED)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1.gz
    COMMAND ${PORTCHECK_GZIP} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1
    COMMENT "Compressing the man page")
  add_custom_target(portcheck_man_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # portcheck_<version>_<arch>.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libc6, libstdc++6, ... as dpkg-shlibdeps finds them
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

set(CPACK_PACKAGE_NAME portcheck)
set(CPACK_PACKAGE_VENDOR "portcheck developers")
set(CPACK_PACKAGE_CONTACT "portcheck developers <portcheck@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Asks for a port number and shows every line of the connection table that mentions it, "
       "with protocol, addresses, state and owning process ID; when none does, tries to bind a "
       "UDP socket to the port and reports the result.")
set(CPACK_STRIP_FILES ON)
include(CPack)
