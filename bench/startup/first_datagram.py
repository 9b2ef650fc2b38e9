#!/usr/bin/env python3
"""Time from starting the agent to its first datagram at the aggregator's address.

The agent runs with --dry-run --fetch-config=false, a private HOME, the cloud tasks off or
pointed at loopback, and --aggr-uri at a UDP socket of this script on 127.0.0.1; the clock
starts just before the process is created and stops when the first datagram arrives. Each
run starts a fresh agent (stopped with SIGTERM afterwards); the report gives every run,
the median and the worst, with the machine's load.

    bench/startup/first_datagram.py [--build build] [--runs 5] [--timeout 10]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time


def one_run(binary, work, timeout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    for d in ("home", "log", "lock", "run"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"),
           "AWS_EC2_METADATA_DISABLED": "true",
           "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9/",
           "AWS_ENDPOINT_URL": "http://127.0.0.1:9/", "GCE_METADATA_HOST": "127.0.0.1:9"}
    argv = [binary, "--api-token=bench", "--host-id=1", "--dry-run", "--fetch-config=false",
            "--api-uri=https://127.0.0.1:9/api", "--enable-cloudwatch=false",
            "--log-type=file", "--log-dir=" + work + "/log", "--lock-dir=" + work + "/lock",
            "--run-dir=" + work + "/run", "--aggr-uri=127.0.0.1:%d" % port]
    sock.settimeout(timeout)
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sock.recvfrom(65536)
        return time.monotonic() - t0
    except socket.timeout:
        return None
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=10)
    a = ap.parse_args()
    binary = os.path.join(a.build, "bin", "hux-os-metrics")
    load0 = os.getloadavg()[0]
    times = []
    for _ in range(a.runs):
        work = tempfile.mkdtemp(prefix="hux-start-")
        try:
            times.append(one_run(binary, work, a.timeout))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    got = [t for t in times if t is not None]
    print("start to first datagram, %d runs, load %.1f -> %.1f on %d CPUs:" % (
        a.runs, load0, os.getloadavg()[0], os.cpu_count()))
    print("  " + " ".join("%.3f s" % t if t is not None else "none" for t in times))
    if got:
        print("  median %.3f s, worst %.3f s%s" % (statistics.median(got), max(got),
              "" if len(got) == len(times) else ", %d without a datagram" % (len(times) - len(got))))


if __name__ == "__main__":
    main()
