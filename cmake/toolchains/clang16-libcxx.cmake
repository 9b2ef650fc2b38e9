# Debian's clang 16 with LLVM's C++ library: the compiler family and C++ library of
# FreeBSD 14's base system, so what GCC and libstdc++ let through fails here first.
#   cmake -S . -B build-clang --toolchain cmake/toolchains/clang16-libcxx.cmake
# Libraries built against libstdc++ (Debian's GoogleTest, cpp-httplib, pugixml, Google
# Benchmark) cannot link with it: scripts/source-deps.sh unpacks the sources of the first
# three, and its output is the CMake arguments that build them here.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-stdlib=libc++")
