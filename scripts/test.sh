#!/bin/sh
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
# CMakePresets.json's default preset: tests and benchmarks on, in build/.
scripts/build.sh build -DHUX_BUILD_TESTS=ON -DHUX_BUILD_BENCH=ON
ctest --preset default -j "$(nproc 2>/dev/null || echo 2)"
