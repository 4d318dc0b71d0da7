# Compiler and linker flags for everything this build compiles: Debian's
# hardening on Linux, a fully static binary on request, and no build paths
# in the output, so two checkouts in different folders give the same bytes.

# Stack protector, fortified libc calls, PIE and a read-only GOT, as
# dpkg-buildflags gives them with hardening=+all.
option(PORTCHECK_HARDENING "Build Linux binaries with Debian's hardening flags" ON)
# One binary that needs no shared library, for any Linux distribution.
option(PORTCHECK_STATIC "Link the Linux binary statically (static PIE when hardened)" OFF)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(PORTCHECK_HARDENING)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    if(NOT PORTCHECK_STATIC)
      # Lets POSITION_INDEPENDENT_CODE link with -pie; a static PIE links below.
      include(CheckPIESupported)
      check_pie_supported(LANGUAGES CXX)
    endif()
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fstack-protector-strong>")
    # Fortified libc calls at level 2, unless the packager's flags (or the
    # compiler itself, as Ubuntu's does) give a level of 2 or more already,
    # which stays: -D_FORTIFY_SOURCE=3 is not lowered. Fortification needs
    # the optimiser, so a Debug build has none.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" portcheck_build_type)
    separate_arguments(portcheck_given_flags UNIX_COMMAND
                       "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${portcheck_build_type}}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${portcheck_given_flags} -O2 -dM -E -x c++ /dev/null
                    OUTPUT_VARIABLE portcheck_predefined ERROR_QUIET)
    set(portcheck_fortify_level 0)
    if(portcheck_predefined MATCHES "#define _FORTIFY_SOURCE ([0-9]+)")
      set(portcheck_fortify_level ${CMAKE_MATCH_1})
    endif()
    if(portcheck_fortify_level LESS 2)
      add_compile_options(
        "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
    # Branch protection, as Debian 13 builds its packages: indirect branch
    # tracking and shadow stack notes on x86-64, BTI and return address
    # signing on arm64.
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fcf-protection>")
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-mbranch-protection=standard>")
    endif()
    add_link_options(-Wl,-z,relro,-z,now)
  endif()
  if(PORTCHECK_STATIC)
    if(PORTCHECK_HARDENING)
      add_link_options(-static-pie)
    else()
      add_link_options(-static)
    endif()
  endif()
endif()

add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")

# GCC's own ar and ranlib, which load its LTO plugin alone: binutils' ar
# loads every plugin in bfd-plugins/ (LLVM's, where clang is installed),
# and the release's build record would name them though no file holds a
# byte of theirs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_AR AND CMAKE_CXX_COMPILER_RANLIB)
  set(CMAKE_AR ${CMAKE_CXX_COMPILER_AR})
  set(CMAKE_RANLIB ${CMAKE_CXX_COMPILER_RANLIB})
endif()
