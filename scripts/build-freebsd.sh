#!/bin/sh
# build-freebsd.sh OUTDIR [extra cmake args...]: cross-builds every program and every test for
# FreeBSD 14 amd64 into OUTDIR (programs in OUTDIR/bin, tests under OUTDIR/tests), with Zig's
# toolchain (scripts/setup.sh installs it), then checks each binary as FreeBSD's loader sees it
# (scripts/check-freebsd-elf.sh). Nothing built here runs here.
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [cmake args...]" >&2; exit 2; }
out="$1"
shift
mkdir -p "$out"
out="$(cd "$out" && pwd)"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
# Zig's own cache (the C++ library built for the target, the libc stubs) beside the build,
# unless the caller keeps one elsewhere.
export ZIG_GLOBAL_CACHE_DIR="${ZIG_GLOBAL_CACHE_DIR:-$out/zig-cache}"
export ZIG_LOCAL_CACHE_DIR="${ZIG_LOCAL_CACHE_DIR:-$ZIG_GLOBAL_CACHE_DIR}"

CMAKE_BUILD_PARALLEL_LEVEL="$jobs" scripts/freebsd-deps.sh "$out/deps"
# GoogleTest and cpp-httplib from their sources, built with the target's C++ library.
# shellcheck disable=SC2046
set -- $(scripts/source-deps.sh "$out/deps/src") "$@"
cmake -S . -B "$out" --toolchain cmake/toolchains/zig-freebsd14.cmake \
  -DHUX_FREEBSD_DEPS="$out/deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHUX_BUILD_TESTS=ON -DHUX_BUILD_BENCH=OFF "$@" >/dev/null
# Every program whole: a bridge built without snappy would refuse remote write on the host.
if grep -q '^HUX_SNAPPY_LIBRARY:FILEPATH=.*NOTFOUND' "$out/CMakeCache.txt"; then
  echo "build-freebsd: no snappy for the target in $out/deps: hux-metrics-bridge would have no remote write" >&2
  exit 1
fi
cmake --build "$out" -j "$jobs"
scripts/check-freebsd-elf.sh "$out"
