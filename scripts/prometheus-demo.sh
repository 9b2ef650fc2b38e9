#!/bin/sh
# Shows this host in Prometheus: the agent sends its samples to hux-metrics-bridge, and a
# local Prometheus scrapes the bridge every second. Nothing leaves loopback: the agent runs
# dry (no configuration download, writes to the API muted), the API and the cloud metadata
# endpoints point at a closed local port, HOME is private. Ctrl-C stops all three.
#
#   scripts/prometheus-demo.sh     then open http://127.0.0.1:9090/graph
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DHUX_BUILD_TESTS=OFF -DHUX_BUILD_BENCH=OFF

port="${PROMETHEUS_PORT:-9090}"
work="$(mktemp -d /tmp/hux-prometheus.XXXXXX)"
mkdir -p "$work/home" "$work/log" "$work/lock" "$work/run"
pids=""
stop() {
  trap - INT TERM EXIT
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  echo "prometheus-demo: stopped; logs in $work"
}
trap stop INT TERM EXIT

# started NAME PID LOG: a program that could not start (its port taken, say, by a running
# aggregator or another demo) ends the demo with its own words, rather than an empty graph.
started() {
  sleep 2
  if ! kill -0 "$2" 2>/dev/null; then
    echo "prometheus-demo: $1 did not start:" >&2
    tail -n 5 "$3" >&2
    exit 1
  fi
}

build/bin/hux-metrics-bridge 2>"$work/log/hux-metrics-bridge.log" &
pids="$! $pids"
started hux-metrics-bridge "$!" "$work/log/hux-metrics-bridge.log"

cat >"$work/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: hux
    static_configs:
      - targets: ['127.0.0.1:8035']
CONF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$port" 2>"$work/log/prometheus.log" &
pids="$! $pids"
started prometheus "$!" "$work/log/prometheus.log"

scripts/loopback-agent.sh "$work" &
agent_pid=$!
pids="$agent_pid $pids"
echo "prometheus-demo: open http://127.0.0.1:$port/graph and ask for"
echo "  sum by (host_id) (rate(hux_os_cpu_user_seconds_total[1m]) + rate(hux_os_cpu_sys_seconds_total[1m]))"
echo "prometheus-demo: the bridge's page is http://127.0.0.1:8035/metrics; Ctrl-C stops"
wait "$agent_pid" || true
