# libFuzzer targets. Each becomes a CTest case that fuzzes for a bounded
# time from its seed corpus in fuzz/corpus/<target>/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "fuzzing needs clang's libFuzzer: use the fuzz preset")
endif()
set(PORTCHECK_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs as a test")
enable_testing()

# portcheck_fuzz_target(NAME SOURCES...)
function(portcheck_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE portcheck_core portcheck_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/tools/run-fuzzer.sh $<TARGET_FILE:${name}>
                   ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${PORTCHECK_FUZZ_SECONDS})
endfunction()
