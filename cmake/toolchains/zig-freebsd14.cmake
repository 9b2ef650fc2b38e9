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
# build host. The ABI note object of that folder goes into every link.
set(HUX_FREEBSD_DEPS "$ENV{HUX_FREEBSD_DEPS}" CACHE PATH
    "The FreeBSD build's libraries and headers (scripts/freebsd-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HUX_FREEBSD_DEPS)
if(NOT HUX_FREEBSD_DEPS OR NOT EXISTS "${HUX_FREEBSD_DEPS}/lib/freebsd-abi-tag.o")
  message(FATAL_ERROR "HUX_FREEBSD_DEPS must name a folder laid out by scripts/freebsd-deps.sh "
                      "('${HUX_FREEBSD_DEPS}' has no lib/freebsd-abi-tag.o)")
endif()
set(CMAKE_FIND_ROOT_PATH ${HUX_FREEBSD_DEPS})
string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${HUX_FREEBSD_DEPS}/include")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${HUX_FREEBSD_DEPS}/include")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${HUX_FREEBSD_DEPS}/lib ${HUX_FREEBSD_DEPS}/lib/freebsd-abi-tag.o")
endforeach()
# The link stubs are for the linker only: no run path may lead FreeBSD's loader to this
# machine's folders, nor could anything built here run here.
set(CMAKE_SKIP_BUILD_RPATH ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
