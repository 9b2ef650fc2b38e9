# How a Release build is linked: for a small footprint, as a package ships the agent.
#
# HUX_SECTION_GC: every function and object in its own section, the unused ones dropped at
# link time. HUX_LTO: link-time optimisation across the project's libraries.
# HUX_STATIC_DEPS: OpenSSL, zlib, pugixml and the C++ runtime linked into the programs, so
# that only the code a run executes is paged in (a shared library is mapped and relocated
# whole; pugixml costs nothing when no AWS task runs) and no other program's copy is
# needed. The C library stays shared.
#
# bench/startup/footprint.py measures both ways (RSS, PSS, private, file-backed, start-up
# time). On Linux all three are the Release default. On FreeBSD the base system's OpenSSL
# and libc++ are shared libraries already resident for the other daemons, so the build
# stays as it was there unless asked for.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND HUX_SANITIZE STREQUAL "" AND NOT HUX_FUZZ)
  set(hux_small_default ON)
else()
  set(hux_small_default OFF)
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(hux_small_default OFF)
endif()
option(HUX_SECTION_GC "Drop unused sections at link time" ${hux_small_default})
option(HUX_LTO "Link-time optimisation" ${hux_small_default})
option(HUX_STATIC_DEPS "Link OpenSSL, zlib, pugixml and the C++ runtime statically"
       ${hux_small_default})

if(HUX_SECTION_GC)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
if(HUX_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT hux_ipo OUTPUT hux_ipo_why LANGUAGES C CXX)
  if(hux_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  else()
    message(STATUS "link-time optimisation not supported here: ${hux_ipo_why}")
  endif()
endif()

if(HUX_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_link_options(-static-libstdc++ -static-libgcc)
  endif()
endif()

# After find_package(pugixml): its static archive in place of the shared library.
function(hux_static_pugixml)
  if(HUX_STATIC_DEPS AND TARGET pugixml::static AND TARGET pugixml::pugixml)
    set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_LINK_LIBRARIES pugixml::static)
  endif()
endfunction()
