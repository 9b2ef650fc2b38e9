#!/usr/bin/env python3
"""The agent's cost with its profiler compiled in and left out, and with a CPU profile
running, measured side by side.

Two agents run at the same time for DURATION seconds each round, so both see the same
machine: first the usual build (profiler compiled in, no profile asked for) beside a build
configured with -DHUX_PROFILER=OFF, then the usual build with --profiling=cpu/30s beside
the same build without it. Reported per agent: CPU time per second (utime + stime of all
threads from /proc) and the median RSS of the second half. Everything stays on loopback:
the agents run with --dry-run and no configuration download (profile uploads are then
muted and logged as sent), and send their datagrams to a local hux-aggr-listen.

    bench/prof/profiler_cost.py [--duration 60] [--build build] [--noprof-build build-noprof]

The build without the profiler is configured and built if its directory has no agent yet.
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../compare"))
from compare import cpu_seconds, rss_kb  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def agent_argv(binary, host_id, work, port, extra):
    for d in ("log", "lock", "run"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    return [binary, "--api-token=bench", "--host-id=%d" % host_id, "--dry-run",
            "--fetch-config=false", "--api-uri=https://127.0.0.1:9/api",
            "--aggr-uri=127.0.0.1:%d" % port, "--enable-cloudwatch=false", "--log-type=file",
            "--log-dir=" + work + "/log", "--lock-dir=" + work + "/lock",
            "--run-dir=" + work + "/run", *extra]


def side_by_side(runs, duration, env, warmup=3):
    """runs: [(label, argv)]; all start together, are measured over the same seconds."""
    procs = [(label, subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)) for label, argv in runs]
    try:
        time.sleep(warmup)
        for label, p in procs:
            if p.poll() is not None:
                raise SystemExit("%s exited with %d" % (label, p.returncode))
        c0 = {label: cpu_seconds(p.pid) for label, p in procs}
        t0 = time.monotonic()
        rss = {label: [] for label, _ in procs}
        while time.monotonic() - t0 < duration:
            time.sleep(1)
            for label, p in procs:
                rss[label].append(rss_kb(p.pid)[0])
        t1 = time.monotonic()
        out = []
        for label, p in procs:
            samples = rss[label][len(rss[label]) // 2:]
            out.append((label, 1000 * (cpu_seconds(p.pid) - c0[label]) / (t1 - t0),
                        statistics.median(samples) / 1024))
        return out
    finally:
        for _, p in procs:
            p.send_signal(signal.SIGTERM)
        for _, p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def ensure_noprof_build(directory):
    binary = os.path.join(directory, "bin", "hux-os-metrics")
    if not os.path.exists(binary):
        subprocess.run(["cmake", "-S", ROOT, "-B", directory, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DHUX_PROFILER=OFF", "-DHUX_BUILD_TESTS=OFF", "-DHUX_BUILD_BENCH=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", directory, "-j6", "--target", "hux-os-metrics"],
                       check=True, stdout=subprocess.DEVNULL)
    return binary


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=60)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--noprof-build", default=os.path.join(ROOT, "build-noprof"))
    a = ap.parse_args()
    with_prof = os.path.join(a.build, "bin", "hux-os-metrics")
    without_prof = ensure_noprof_build(a.noprof_build)
    work = tempfile.mkdtemp(prefix="hux-profcost-")
    env = dict(os.environ, HOME=os.path.join(work, "home"),
               AWS_EC2_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9/",
               AWS_ENDPOINT_URL="http://127.0.0.1:9/", GCE_METADATA_HOST="127.0.0.1:9")
    os.makedirs(env["HOME"])
    port = free_udp_port()
    sink = subprocess.Popen([os.path.join(a.build, "bin", "hux-aggr-listen"), "--summary",
                             "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL)
    try:
        rounds = [
            ("profiler compiled in vs left out, no profile running", [
                ("profiler compiled in", agent_argv(with_prof, 1, work + "/a", port, [])),
                ("profiler left out", agent_argv(without_prof, 2, work + "/b", port, [])),
            ]),
            ("cpu/30s running vs no profile", [
                ("--profiling=cpu/30s", agent_argv(with_prof, 3, work + "/c", port,
                                                   ["--profiling=cpu/30s"])),
                ("no profile", agent_argv(with_prof, 4, work + "/d", port, [])),
            ]),
        ]
        for title, runs in rounds:
            print("%s (%d s side by side)" % (title, a.duration))
            for label, cpu, rss in side_by_side(runs, a.duration, env):
                print("  %-24s %7.2f ms CPU/s  %6.1f MB RSS" % (label, cpu, rss))
            sys.stdout.flush()
    finally:
        sink.terminate()
        sink.wait()


if __name__ == "__main__":
    main()
