# What makes a build a release of this version: the version inside the
# binary, and on Windows its version resource and application manifest.

# The version is set once, in project(); CHANGELOG.md must describe it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md portcheck_changelog_heading
     REGEX "^## ${PROJECT_VERSION} \\([0-9]+-[0-9]+-[0-9]+\\)$")
if(NOT portcheck_changelog_heading)
  message(FATAL_ERROR "CHANGELOG.md has no section \"## ${PROJECT_VERSION} (YYYY-MM-DD)\"")
endif()

configure_file(${PROJECT_SOURCE_DIR}/src/version.cc.in ${PROJECT_BINARY_DIR}/version.cc @ONLY)
target_sources(portcheck PRIVATE ${PROJECT_BINARY_DIR}/version.cc)

if(WIN32)
  enable_language(RC)
  set(PORTCHECK_MANIFEST ${PROJECT_SOURCE_DIR}/src/windows/portcheck.exe.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/windows/portcheck.rc.in ${PROJECT_BINARY_DIR}/portcheck.rc @ONLY)
  # A library of its own, so windres gets none of the C++ compiler's options.
  add_library(portcheck_resources OBJECT ${PROJECT_BINARY_DIR}/portcheck.rc)
  set_source_files_properties(${PROJECT_BINARY_DIR}/portcheck.rc PROPERTIES OBJECT_DEPENDS ${PORTCHECK_MANIFEST})
  target_link_libraries(portcheck PRIVATE portcheck_resources)
  # The same bytes from the same sources: no link time in the PE header.
  # Stripped by the linker, as strip would write a time stamp there.
  target_link_options(portcheck PRIVATE -Wl,--no-insert-timestamp "$<$<CONFIG:Release>:-s>")
endif()
