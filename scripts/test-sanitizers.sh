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

# Each build's settings (directory, toolchain, sanitizer, build type, test labels and
# environment) are CMakePresets.json's preset of the same name.
asan() {
  # The libraries built from source: their paths name the installed versions, so they are
  # given here rather than in the preset.
  deps="$(scripts/source-deps.sh build-asan/deps)"
  # shellcheck disable=SC2086
  cmake --preset asan-ubsan-clang-libcxx $deps >/dev/null
  cmake --build --preset asan-ubsan-clang-libcxx -j "$jobs"
  ctest --preset asan-ubsan-clang-libcxx -j "$jobs"
}

tsan() {
  cmake --preset tsan >/dev/null
  tsan_tests="$(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: //p')"
  # shellcheck disable=SC2086
  cmake --build --preset tsan -j "$jobs" --target $tsan_tests
  ctest --preset tsan -j "$jobs"
}

for j in $want; do
  case "$j" in
    asan | tsan) "$j" ;;
    *) echo "test-sanitizers: unknown job $j (asan, tsan)" >&2; exit 2 ;;
  esac
done
