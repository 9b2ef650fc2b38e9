#!/bin/sh
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DHUX_BUILD_TESTS=ON -DHUX_BUILD_BENCH=ON
cd build
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --timeout 600
