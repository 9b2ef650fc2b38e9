#!/bin/sh
# The sanitizer builds: AddressSanitizer with UndefinedBehaviorSanitizer over every unit
# test, ThreadSanitizer over the concurrent core (tests labelled tsan).
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
scripts/build.sh build-asan -DHUX_SANITIZE=asan-ubsan -DHUX_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
scripts/build.sh build-tsan -DHUX_SANITIZE=tsan -DHUX_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L tsan --timeout 900)
