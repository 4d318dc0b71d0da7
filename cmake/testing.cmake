# GoogleTest as installed (its CMake package, or CMake's FindGTest), else
# built from the source tree Debian ships: a cross build finds no installed
# one for its machine and compiles it with its own compiler and flags.
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  set(PORTCHECK_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
  if(NOT EXISTS "${PORTCHECK_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest not found, nor its sources in ${PORTCHECK_GTEST_SOURCE_DIR}: "
                        "install libgtest-dev (see tools/install-deps.sh) or set PORTCHECK_GTEST_SOURCE_DIR")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${PORTCHECK_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Windows test programs run under Wine, in a prefix of this build's own.
  find_program(PORTCHECK_WINE NAMES wine wine64 REQUIRED)
  set(PORTCHECK_WINE_FINDSTR "${CMAKE_BINARY_DIR}/wine-tools/findstr.exe")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_SOURCE_DIR}/tools/lib/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix;${PORTCHECK_WINE_FINDSTR}")
endif()

# Every case ends in a second or two, sanitized too; one that waits for
# something that never comes fails at this bound, not at CTest's 1,500 s.
set(PORTCHECK_TEST_TIMEOUT 120 CACHE STRING "Seconds a test case may take before CTest stops it")

# portcheck_test(NAME SOURCES...): one GoogleTest program beside its sources.
function(portcheck_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE portcheck_core portcheck_test_support GTest::gtest_main
                                        portcheck_warnings)
  if(CMAKE_CROSSCOMPILING)
    # Listing the cases would need Wine at build time; one test per program,
    # which runs them all.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${PORTCHECK_TEST_TIMEOUT})
  endif()
endfunction()
