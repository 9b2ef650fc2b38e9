#!/bin/sh
# soak.sh MINUTES [OUT_DIR]: builds the agent and the aggregator listener, then runs the soak
# and fault-injection suite for MINUTES (tests/soak/soak.py says what it does and checks).
# The per-second curves go to OUT_DIR/curves.csv (default: the run's temporary directory).
set -eu
cd "$(dirname "$0")/.."
minutes="${1:?usage: soak.sh MINUTES [OUT_DIR]}"
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target hux-os-metrics hux-aggr-listen
exec python3 tests/soak/soak.py --minutes "$minutes" --bin-dir build/bin ${2:+--out "$2"}
