#!/bin/sh
# fuzz.sh [SECONDS] [NAME...]: builds the fuzz targets with clang 16 (libFuzzer from
# libclang-rt-16-dev, every library instrumented) in build-fuzz/ and runs each for SECONDS
# (default 60), or only the targets NAME (as hux_NAME_fuzz). Findings land in build-fuzz/fuzz/.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
jobs="$(nproc 2>/dev/null || echo 2)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DHUX_FUZZ=ON -DHUX_SANITIZE=asan-ubsan \
  -DHUX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets="$(cd build-fuzz && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')"
if [ $# -gt 0 ]; then
  targets=""
  for n in "$@"; do targets="$targets hux_${n}_fuzz"; done
fi
[ -n "$targets" ] || { echo "fuzz: no fuzz targets (is libclang-rt-16-dev installed?)" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$jobs" --target $targets
mkdir -p build-fuzz/fuzz
for t in $targets; do
  dir="$(find build-fuzz/tests/fuzz -name "$t" -type f | head -n 1)"
  mkdir -p "build-fuzz/fuzz/$t"
  echo "fuzz: $t for ${seconds}s"
  (cd "build-fuzz/fuzz/$t" && "$OLDPWD/$dir" -max_total_time="$seconds" -max_len=65536 .)
done
