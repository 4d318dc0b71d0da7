# PORTCHECK_VERSION, the version of this build, from tools/release/version.sh
# (tools/release.sh sets it, for a release), and the numbers that CMake's
# project() and the .exe's version resource take: PORTCHECK_VERSION_NUMBERS
# (X.Y.Z) and PORTCHECK_VERSION_BUILD, the count of commits since the release
# (0 for the release itself, or where it is unknown).
set(portcheck_top ${CMAKE_CURRENT_LIST_DIR}/..)
if(NOT PORTCHECK_VERSION)
  execute_process(COMMAND bash ${portcheck_top}/tools/release/version.sh
                  OUTPUT_VARIABLE PORTCHECK_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE portcheck_version_status)
  if(NOT portcheck_version_status EQUAL 0)
    message(FATAL_ERROR "tools/release/version.sh could not tell the version")
  endif()
  # Configured again when VERSION changes or a commit or checkout moves HEAD.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${portcheck_top}/VERSION)
  execute_process(COMMAND git rev-parse --path-format=absolute --git-path logs/HEAD
                  WORKING_DIRECTORY ${portcheck_top} OUTPUT_VARIABLE portcheck_head_log
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE portcheck_git_status)
  if(portcheck_git_status EQUAL 0 AND EXISTS "${portcheck_head_log}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${portcheck_head_log})
  endif()
endif()
if(NOT PORTCHECK_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(~[a-z0-9]+)?(\\+([0-9]+|shallow|unknown)\\.g[0-9a-f]+(\\.dirty)?)?$")
  message(FATAL_ERROR "not a version of portcheck: ${PORTCHECK_VERSION}")
endif()
set(PORTCHECK_VERSION_NUMBERS ${CMAKE_MATCH_1})
set(PORTCHECK_VERSION_BUILD 0)
if(CMAKE_MATCH_4 MATCHES "^[0-9]+$" AND CMAKE_MATCH_4 LESS 65536)
  set(PORTCHECK_VERSION_BUILD ${CMAKE_MATCH_4})
endif()
# The date of the commit, for the Debian changelog's entry of a build that
# is no release.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PORTCHECK_VERSION_DATE $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND bash ${portcheck_top}/tools/release/version.sh --date
                  OUTPUT_VARIABLE PORTCHECK_VERSION_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# A release's version, with no "~" or "+", must have its dated section in
# CHANGELOG.md. src/ puts the version into the binary, src/windows/ into the
# .exe's version resource, and the man page's footer carries it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${portcheck_top}/CHANGELOG.md)
if(PORTCHECK_VERSION MATCHES "^[0-9.]+$")
  file(STRINGS ${portcheck_top}/CHANGELOG.md portcheck_changelog_heading
       REGEX "^## ${PORTCHECK_VERSION} \\([0-9]+-[0-9]+-[0-9]+\\)$")
  if(NOT portcheck_changelog_heading)
    message(FATAL_ERROR "CHANGELOG.md has no section \"## ${PORTCHECK_VERSION} (YYYY-MM-DD)\"")
  endif()
endif()
