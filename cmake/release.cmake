# The version comes from VERSION and the commit (cmake/version.cmake); a
# release's, with no "~" or "+", must have its dated section in CHANGELOG.md.
# src/ puts it into the binary, src/windows/ into the .exe's version
# resource, and the man page's footer carries it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(PORTCHECK_VERSION MATCHES "^[0-9.]+$")
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md portcheck_changelog_heading
       REGEX "^## ${PORTCHECK_VERSION} \\([0-9]+-[0-9]+-[0-9]+\\)$")
  if(NOT portcheck_changelog_heading)
    message(FATAL_ERROR "CHANGELOG.md has no section \"## ${PORTCHECK_VERSION} (YYYY-MM-DD)\"")
  endif()
endif()
