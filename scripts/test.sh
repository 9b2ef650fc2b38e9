#!/bin/sh
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
cd build
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --timeout 600
