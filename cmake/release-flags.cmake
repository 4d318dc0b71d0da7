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
    # Fortification needs the optimiser; a compiler that defines it already
    # would warn about the redefinition.
    add_compile_options(
      "$<$<COMPILE_LANGUAGE:CXX>:-fstack-protector-strong>"
      "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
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
