#!/bin/sh
# The sanitizer builds:
# - clang 16 with libc++ (FreeBSD's compiler family and C++ library), AddressSanitizer and
#   UndefinedBehaviorSanitizer over every unit test and the fuzz targets' short runs. The
#   libraries Debian builds against libstdc++ (GoogleTest, cpp-httplib, pugixml) are compiled
#   here from their sources (scripts/source-deps.sh); the benchmarks stay out.
# - GCC with ThreadSanitizer over the concurrent core (the tests labelled tsan).
#
#   scripts/test-sanitizers.sh [asan] [tsan]     both when none is named
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
want="${*:-asan tsan}"

asan() {
  # shellcheck disable=SC2046
  cmake -S . -B build-asan --toolchain cmake/toolchains/clang16-libcxx.cmake \
    -DHUX_SANITIZE=asan-ubsan -DHUX_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    $(scripts/source-deps.sh build-asan/deps) >/dev/null
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
}

tsan() {
  cmake -S . -B build-tsan -DHUX_SANITIZE=tsan -DHUX_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 >/dev/null
  tsan_tests="$(cd build-tsan && ctest -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')"
  # shellcheck disable=SC2086
  cmake --build build-tsan -j "$jobs" --target $tsan_tests
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L tsan --timeout 900)
}

for j in $want; do
  case "$j" in
    asan | tsan) "$j" ;;
    *) echo "test-sanitizers: unknown job $j (asan, tsan)" >&2; exit 2 ;;
  esac
done
