# Debian's clang 16 with LLVM's C++ library: the compiler family and C++ library of
# FreeBSD 14's base system, so what GCC and libstdc++ let through fails here first.
#   cmake -S . -B build-clang --toolchain cmake/toolchains/clang16-libcxx.cmake
# Libraries built against libstdc++ (Debian's GoogleTest, cpp-httplib, Google Benchmark)
# cannot link with it: see scripts/test-sanitizers.sh for the test dependencies built here.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-stdlib=libc++")
