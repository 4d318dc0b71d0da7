# What `cmake --install` puts where. tools/release.sh makes the packages of
# a release from it: the .debs and tarballs on Linux, the .zip of
# portcheck.exe and two short texts on Windows.
include(GNUInstallDirs)
# `sudo cmake --install` writes install_manifest.txt into the build folder:
# made here, at configure time, it is the file of whoever builds, and root
# only rewrites it, so no file of the build becomes root's.
file(TOUCH ${CMAKE_BINARY_DIR}/install_manifest.txt)

set(PORTCHECK_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as Debian's control files want them.
set(PORTCHECK_LONG_DESCRIPTION
    "portcheck asks for a port number and shows every line of the machine's"
    "connection table that mentions it, with protocol, local and foreign"
    "address, state and owning process ID. Only when no line does, it tries to"
    "bind a UDP socket to the port and reports the result. The table is read"
    "from the kernel by sock_diag netlink, or from /proc/net where netlink is"
    "refused, and laid out as Windows netstat -ano lays it out.")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE portcheck_license)

if(WIN32)
  # Text files for Notepad: CRLF line ends.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt portcheck_readme)
  foreach(text readme license)
    string(REPLACE "\r\n" "\n" portcheck_${text} "${portcheck_${text}}")
    string(REPLACE "\n" "\r\n" portcheck_${text} "${portcheck_${text}}")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/windows/README.txt "${portcheck_readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/windows/LICENSE.txt "${portcheck_license}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt)

  install(TARGETS portcheck RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/windows/README.txt ${PROJECT_BINARY_DIR}/windows/LICENSE.txt
          DESTINATION .)
else()
  install(TARGETS portcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Installed compressed, as man pages are on Debian.
  configure_file(${PROJECT_SOURCE_DIR}/man/portcheck.1 ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1 @ONLY)
  find_program(PORTCHECK_GZIP gzip REQUIRED)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1.gz
    COMMAND ${PORTCHECK_GZIP} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(portcheck_man_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/portcheck.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The .deb's own documents, which stand there for LICENSE and CHANGELOG.md:
  # Debian's machine-readable copyright file, the licence text taken from
  # LICENSE ("Expat" is Debian's name for the MIT licence), and a Debian
  # changelog. Only the "deb" component installs them (tools/release.sh).
  string(REGEX REPLACE "^.*\nCopyright \\(c\\) ([^\n]*)\n\n" "" portcheck_license_terms "${portcheck_license}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" portcheck_copyright_line "${portcheck_license}")
  set(portcheck_copyright_holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n+$" "" portcheck_license_terms "${portcheck_license_terms}")
  string(REPLACE "\n\n" "\n.\n" portcheck_license_terms "${portcheck_license_terms}")
  string(REPLACE "\n" "\n " portcheck_license_terms "${portcheck_license_terms}")
  file(WRITE ${PROJECT_BINARY_DIR}/doc/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: portcheck\n"
       "\n"
       "Files: *\n"
       "Copyright: ${portcheck_copyright_holder}\n"
       "License: Expat\n"
       " ${portcheck_license_terms}\n")
  # Debian's changelog, made from CHANGELOG.md.
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/release/debian-changelog.sh ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            portcheck "${PORTCHECK_MAINTAINER}" ${PROJECT_BINARY_DIR}/doc/changelog
            ${PORTCHECK_VERSION} ${PORTCHECK_VERSION_DATE}
    COMMAND ${PORTCHECK_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/tools/release/debian-changelog.sh
    COMMENT "Writing the Debian changelog"
    VERBATIM)
  add_custom_target(portcheck_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

  # Debian's name for the machine, also when cross-building.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(PORTCHECK_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(PORTCHECK_DEB_ARCH amd64)
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE PORTCHECK_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  # The control file of tools/release.sh's .deb, less Installed-Size and
  # Depends, which come from the staged files.
  list(JOIN PORTCHECK_LONG_DESCRIPTION "\n " portcheck_control_description)
  file(WRITE ${PROJECT_BINARY_DIR}/deb/control
       "Package: portcheck\n"
       "Version: ${PORTCHECK_VERSION}\n"
       "Architecture: ${PORTCHECK_DEB_ARCH}\n"
       "Maintainer: ${PORTCHECK_MAINTAINER}\n"
       "Section: net\n"
       "Priority: optional\n"
       "Description: ${PORTCHECK_SUMMARY}\n"
       " ${portcheck_control_description}\n")
endif()
