# PORTCHECK_VERSION, the version of this build, from cmake/version.sh
# (tools/release.sh sets it, for a release), and the numbers that CMake's
# project() and the .exe's version resource (FILEVERSION) take:
# PORTCHECK_VERSION_NUMBERS (three) and PORTCHECK_VERSION_BUILD (the fourth).
# They sort as the versions do, so that a later build numbers after its
# release and before the next:
#   X.Y.Z, X.Y.Z+0~shallow.g..., X.Y.Z+0~unknown.g...   X.Y.Z.0
#   X.Y.Z+N.g...                                        X.Y.Z.N
#   X.Y.Z~word (+N.g...), which comes before X.Y.Z      the three numbers
#     before X.Y.Z (X.Y.Z-1, or X.Y-1.65535 when Z is 0), then 32768 + N,
#     after every build of that release up to its 32767th
# Windows keeps each number in 16 bits: a count past what fits stays at the
# most that does.
set(portcheck_top ${CMAKE_CURRENT_LIST_DIR}/..)
if(NOT PORTCHECK_VERSION)
  execute_process(COMMAND bash ${portcheck_top}/cmake/version.sh
                  OUTPUT_VARIABLE PORTCHECK_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE portcheck_version_status)
  if(NOT portcheck_version_status EQUAL 0)
    message(FATAL_ERROR "cmake/version.sh could not tell the version")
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
if(NOT PORTCHECK_VERSION MATCHES
   "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(~[a-z0-9]+)?(\\+([0-9]+|0~shallow|0~unknown)\\.g[0-9a-f]+(\\.dirty)?)?$")
  message(FATAL_ERROR "not a version of portcheck: ${PORTCHECK_VERSION}")
endif()
set(portcheck_numbers ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
set(portcheck_before_release "${CMAKE_MATCH_4}")
# Kept before the next MATCHES, which sets every CMAKE_MATCH_<n> anew.
set(portcheck_count "${CMAKE_MATCH_6}")
if(NOT portcheck_count MATCHES "^[0-9]+$")
  set(portcheck_count 0)  # the release itself, or where the count is unknown
endif()
if(portcheck_before_release)
  list(GET portcheck_numbers 0 portcheck_x)
  list(GET portcheck_numbers 1 portcheck_y)
  list(GET portcheck_numbers 2 portcheck_z)
  if(portcheck_z GREATER 0)
    math(EXPR portcheck_z "${portcheck_z} - 1")
  elseif(portcheck_y GREATER 0)
    math(EXPR portcheck_y "${portcheck_y} - 1")
    set(portcheck_z 65535)
  elseif(portcheck_x GREATER 0)
    math(EXPR portcheck_x "${portcheck_x} - 1")
    set(portcheck_y 65535)
    set(portcheck_z 65535)
  else()
    message(FATAL_ERROR "${PORTCHECK_VERSION} comes before 0.0.0: no numbers sort before it")
  endif()
  set(portcheck_numbers ${portcheck_x} ${portcheck_y} ${portcheck_z})
  math(EXPR portcheck_count "32768 + ${portcheck_count}")
endif()
if(portcheck_count GREATER 65535)
  set(portcheck_count 65535)
endif()
list(JOIN portcheck_numbers . PORTCHECK_VERSION_NUMBERS)
set(PORTCHECK_VERSION_BUILD ${portcheck_count})
# The date of the commit, for the Debian changelog's entry of a build that
# is no release.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PORTCHECK_VERSION_DATE $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND bash ${portcheck_top}/cmake/version.sh --date
                  OUTPUT_VARIABLE PORTCHECK_VERSION_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# A release's version, with no "~" or "+", must have its dated section in
# CHANGELOG.md. src/ puts the version into the binary, src/windows/ into the
# .exe's version resource, and the man page's footer carries it.
# PORTCHECK_DATE, the man page's date: a release's is the date of its
# section, any other build's that of its commit.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${portcheck_top}/CHANGELOG.md)
if(PORTCHECK_VERSION MATCHES "^[0-9.]+$")
  file(STRINGS ${portcheck_top}/CHANGELOG.md portcheck_changelog_heading
       REGEX "^## ${PORTCHECK_VERSION} \\([0-9]+-[0-9]+-[0-9]+\\)$")
  if(NOT portcheck_changelog_heading)
    message(FATAL_ERROR "CHANGELOG.md has no section \"## ${PORTCHECK_VERSION} (YYYY-MM-DD)\"")
  endif()
  string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+" PORTCHECK_DATE "${portcheck_changelog_heading}")
elseif(PORTCHECK_VERSION_DATE MATCHES "^[0-9]+$")
  execute_process(COMMAND date -u -d @${PORTCHECK_VERSION_DATE} +%Y-%m-%d
                  OUTPUT_VARIABLE PORTCHECK_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT PORTCHECK_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  # A version given by hand (-DPORTCHECK_VERSION) in a tree with no commit
  # date: the day of the build.
  string(TIMESTAMP PORTCHECK_DATE "%Y-%m-%d" UTC)
endif()
