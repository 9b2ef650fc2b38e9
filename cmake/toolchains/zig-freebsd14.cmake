# Cross build for FreeBSD 14 amd64 with Zig's toolchain (scripts/setup.sh installs it into
# .tools/): clang with FreeBSD's own libc headers and link stubs, and LLVM's C++ library built
# for the target and linked in statically. scripts/build-freebsd.sh OUTDIR runs the whole build:
#
#   scripts/freebsd-deps.sh DEPS     # Boost, nlohmann-json, OpenSSL, zlib headers; stubs; pugixml
#   cmake -S . -B OUTDIR --toolchain cmake/toolchains/zig-freebsd14.cmake -DHUX_FREEBSD_DEPS=DEPS
#
# The binaries ask FreeBSD's loader (/libexec/ld-elf.so.1) for the base system's libraries by
# soname; they run on FreeBSD 14.0 and later, not here.
set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_VERSION 14.0)
set(CMAKE_SYSTEM_PROCESSOR amd64)

# zig cc / zig c++ for x86_64-freebsd.14.0 (cmake/toolchains/zig/zig-run; HUX_ZIG names
# another zig).
set(hux_zig_bin ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_C_COMPILER ${hux_zig_bin}/cc)
set(CMAKE_CXX_COMPILER ${hux_zig_bin}/c++)
set(CMAKE_AR ${hux_zig_bin}/ar CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB ${hux_zig_bin}/ranlib CACHE FILEPATH "zig ranlib")
if(NOT DEFINED ENV{HUX_ZIG}
   AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../.tools/zig/ziglang/zig)
  message(FATAL_ERROR "Zig is not installed in .tools/zig: run scripts/setup.sh "
                      "(or set HUX_ZIG to a zig executable)")
endif()

# libkvm's declarations, which Zig's libc headers leave out (cmake/toolchains/zig/include).
set(CMAKE_C_FLAGS_INIT "-isystem ${hux_zig_bin}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${hux_zig_bin}/include")

# The other libraries (scripts/freebsd-deps.sh): found there and only there, never on the
# build host.
set(HUX_FREEBSD_DEPS "$ENV{HUX_FREEBSD_DEPS}" CACHE PATH
    "The FreeBSD build's libraries and headers (scripts/freebsd-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HUX_FREEBSD_DEPS)
if(HUX_FREEBSD_DEPS)
  set(CMAKE_FIND_ROOT_PATH ${HUX_FREEBSD_DEPS})
  string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${HUX_FREEBSD_DEPS}/include")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${HUX_FREEBSD_DEPS}/include")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${HUX_FREEBSD_DEPS}/lib")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${HUX_FREEBSD_DEPS}/lib")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
