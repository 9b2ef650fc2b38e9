# Cross build for FreeBSD amd64 with Debian's clang 16, against an unpacked FreeBSD base system
# (the way FreeBSD users cross-build):
#
#   mkdir -p /opt/freebsd-14.1 && tar -xf base.txz -C /opt/freebsd-14.1
#   pkg --rootdir /opt/freebsd-14.1 install boost-libs nlohmann-json c-ares   # on a FreeBSD host
#   cmake -S . -B build-freebsd --toolchain cmake/toolchains/freebsd-cross.cmake \
#         -DFREEBSD_SYSROOT=/opt/freebsd-14.1 -DHUX_BUILD_TESTS=OFF -DHUX_BUILD_BENCH=OFF
#
# The result runs on FreeBSD only; tests and benchmarks are built but not run here.
set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_VERSION 14.1)
set(CMAKE_SYSTEM_PROCESSOR amd64)

set(FREEBSD_SYSROOT "$ENV{FREEBSD_SYSROOT}" CACHE PATH "An unpacked FreeBSD base system")
if(NOT FREEBSD_SYSROOT OR NOT EXISTS "${FREEBSD_SYSROOT}/usr/include/sys/sysctl.h")
  message(FATAL_ERROR "FREEBSD_SYSROOT must name an unpacked FreeBSD base system "
                      "(…/usr/include/sys/sysctl.h not found under '${FREEBSD_SYSROOT}')")
endif()
# try_compile runs in its own project and needs the value again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FREEBSD_SYSROOT)

set(triple x86_64-unknown-freebsd14.1)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_SYSROOT ${FREEBSD_SYSROOT})
# FreeBSD links with LLVM's lld (Debian: the lld package, ld.lld); clang takes libc++ as the
# C++ library for a FreeBSD target by itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")

set(CMAKE_FIND_ROOT_PATH ${FREEBSD_SYSROOT} ${FREEBSD_SYSROOT}/usr/local)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
