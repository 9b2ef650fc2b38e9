#!/bin/sh
# fuzz.sh [SECONDS] [NAME...]: builds the fuzz targets with clang 16 (libFuzzer from
# libclang-rt-16-dev, every library instrumented, ASan and UBSan) in build-fuzz/ and runs
# each for SECONDS (default 60), or only the targets NAME (as hux_NAME_fuzz). Targets run
# side by side, FUZZ_JOBS at a time (default: the number of processors). Each starts from
# its seeds in tests/fuzz/corpus/NAME (and its folder's corpus/); what it learns and finds
# stays in build-fuzz/fuzz/NAME (corpus/, crash-*, leak-*, timeout-*, log). Exits non-zero
# when any target found a fault.
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"

# One target (the script calls itself so that xargs can run several at once): its own
# directory, its seeds, the time budget; one line with the outcome.
if [ "${1:-}" = "--run-one" ]; then
  seconds="$2"
  t="$3"
  name="${t#hux_}"
  name="${name%_fuzz}"
  # The newest, should a target have moved to another folder since an earlier build.
  # shellcheck disable=SC2012
  bin="$(ls -t $(find "$root/build-fuzz/tests/fuzz" -name "$t" -type f) | head -n 1)"
  out="$root/build-fuzz/fuzz/$name"
  mkdir -p "$out/corpus"
  seeds=""
  [ -d "$root/tests/fuzz/corpus/$name" ] && seeds="$root/tests/fuzz/corpus/$name"
  own="$(dirname "$(find "$root/tests/fuzz" -name "${name}_fuzz.cpp" | head -n 1)")/corpus"
  [ -d "$own" ] && seeds="$seeds $own"
  rc=0
  # shellcheck disable=SC2086
  (cd "$out" && HOME="$out" "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" corpus $seeds \
    >log 2>&1) || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n 1)"
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $name ok, ${runs:-?} runs in ${seconds}s"
    exit 0
  fi
  echo "fuzz: $name FOUND A FAULT (exit $rc) after ${runs:-?} runs; see $out/log"
  ls "$out" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|  $out/|" || true
  exit 1
fi

seconds="${1:-60}"
[ $# -gt 0 ] && shift
jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DHUX_FUZZ=ON -DHUX_SANITIZE=asan-ubsan \
  -DHUX_BUILD_TESTS=ON -DHUX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets="$(cd build-fuzz && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')"
if [ $# -gt 0 ]; then
  targets=""
  for n in "$@"; do targets="$targets hux_${n}_fuzz"; done
fi
[ -n "$targets" ] || { echo "fuzz: no fuzz targets (is libclang-rt-16-dev installed?)" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$jobs" --target $targets

mkdir -p build-fuzz/fuzz
status=0
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -n 1 "$root/scripts/fuzz.sh" --run-one "$seconds" || status=1
[ "$status" -eq 0 ] || echo "fuzz: faults found; each input is kept beside its target's log" >&2
exit "$status"
