#!/bin/sh
# build.sh [BUILD_DIR] [extra cmake args...]: configures and builds the whole tree with the
# settings of CMakePresets.json's default preset (the arguments given here win over them),
# with CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one per processor.
set -eu
cd "$(dirname "$0")/.."
dir="${1:-build}"
[ $# -gt 0 ] && shift
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
cmake --preset default -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
