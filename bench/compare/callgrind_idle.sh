#!/bin/sh
# callgrind_idle.sh [BUILD_DIR] [SECONDS] [EXTRA_PROCESSES]: instructions per second of the
# agent's steady state, counted by callgrind (repeatable, unlike CPU time on a loaded
# machine). The agent runs with --dry-run --fetch-config=false and its datagrams go to a
# local hux-aggr-listen; counting starts after a 10 s warm-up (start-up, the CA bundle,
# the first variables report are left out) and lasts SECONDS (default 30). With
# EXTRA_PROCESSES, that many idle processes run meanwhile, so two runs give the cost per
# process and the fixed cost. Prints the total and the top functions (inclusive).
set -eu
build="${1:-build}"
secs="${2:-30}"
extra="${3:-0}"
bin="$(cd "$build/bin" && pwd)"
work="$(mktemp -d /tmp/hux-callgrind.XXXXXX)"
mkdir -p "$work/home" "$work/log" "$work/lock" "$work/run"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
"$bin/hux-aggr-listen" --summary 127.0.0.1:18035 >/dev/null &
pids="$pids $!"
i=0
while [ "$i" -lt "$extra" ]; do
  sleep 100000 &
  pids="$pids $!"
  i=$((i + 1))
done
env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
  HOME="$work/home" AWS_EC2_METADATA_DISABLED=true \
  AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:9/ AWS_ENDPOINT_URL=http://127.0.0.1:9/ \
  GCE_METADATA_HOST=127.0.0.1:9 \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$bin/hux-os-metrics" --api-token=bench --host-id=1 --fetch-config=false \
  --enable-cloudwatch=false --log-type=file --log-dir="$work/log" --lock-dir="$work/lock" \
  --run-dir="$work/run" --aggr-uri=127.0.0.1:18035 --dry-run \
  --api-uri=https://127.0.0.1:9/api >"$work/valgrind.txt" 2>&1 &
agent=$!
sleep 10
callgrind_control -i on "$agent" >/dev/null
sleep "$secs"
procs=$(ls /proc | grep -c '^[0-9]')
if kill -0 "$agent" 2>/dev/null; then kill -INT "$agent"; fi
wait "$agent" || true
total=$(callgrind_annotate "$work/cg.out" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "processes: $procs, counted: $secs s"
echo "instructions per second: $((total / secs))"
callgrind_annotate --inclusive=yes "$work/cg.out" | grep -E 'hux::' | head -40 | cut -c1-180
