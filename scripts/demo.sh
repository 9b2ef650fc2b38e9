#!/bin/sh
# Builds the agent and runs its main job here: the agent collects this host's counters every
# second and sends them to a local listener that shows what arrives. Nothing leaves
# loopback: no configuration download, writes to the API muted (--dry-run), the API and the
# cloud metadata endpoints pointed at a closed local port, a private HOME. Ctrl-C stops both.
#
#   scripts/demo.sh            per-second summary of what arrives
#   scripts/demo.sh --lines    every observation as it arrives
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DHUX_BUILD_TESTS=OFF -DHUX_BUILD_BENCH=OFF

view="--summary"
[ "${1:-}" = "--lines" ] && view=""

work="$(mktemp -d /tmp/hux-demo.XXXXXX)"
mkdir -p "$work/home" "$work/log" "$work/lock" "$work/run"
agent_pid=""
listen_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$listen_pid" ] && kill -TERM "$listen_pid" 2>/dev/null && wait "$listen_pid" 2>/dev/null || true
  echo "demo: stopped; the agent's log is in $work/log"
}
trap stop INT TERM EXIT

# shellcheck disable=SC2086
build/bin/hux-aggr-listen $view 127.0.0.1:8034 &
listen_pid=$!

scripts/loopback-agent.sh "$work" &
agent_pid=$!
echo "demo: agent pid $agent_pid sending to 127.0.0.1:8034; Ctrl-C stops"
wait "$agent_pid" || true
