#!/bin/sh
# loopback-agent.sh WORK_DIR: runs the agent on its embedded defaults with nothing leaving
# loopback (dry run, no configuration download, the cloud metadata and service endpoints on a
# closed loopback port, a private HOME), its files and standard error under WORK_DIR. The
# demos start it this way; it replaces itself with the agent, so its pid is the agent's.
set -eu
cd "$(dirname "$0")/.."
work="$1"
mkdir -p "$work/home" "$work/log" "$work/lock" "$work/run"
exec env -u GOOGLE_APPLICATION_CREDENTIALS -u CLOUDSDK_CONFIG -u MONITORING_EMULATOR_HOST \
  HOME="$work/home" \
  AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:9/ AWS_ENDPOINT_URL=http://127.0.0.1:9/ \
  GCE_METADATA_HOST=127.0.0.1:9 \
  build/bin/hux-os-metrics --api-token=demo --host-id=1 \
    --dry-run --fetch-config=false --api-uri=https://127.0.0.1:9/api \
    --enable-cloudwatch=false \
    --log-type=stderr --log-dir="$work/log" --lock-dir="$work/lock" --run-dir="$work/run" \
    2>"$work/log/hux-os-metrics.stderr"
