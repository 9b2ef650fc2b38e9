#!/usr/bin/env python3
"""Memory and start-up time of the agent as built one way or another, side by side.

For each build directory given, the agent runs alone for --duration seconds doing TLS
check-ins to a loopback stand-in for the service API (as in bench/compare/compare.py) and
sending its datagrams to a local UDP socket; the report gives, from the second half of the
run, the median RSS, PSS, private, anonymous and file-backed memory (smaps_rollup), the
resident size of each mapped file (the binary, libcrypto, libstdc++...), the binary's size
and what it links dynamically, and the median time from start to first datagram of
--runs fresh starts (bench/startup/first_datagram.py). The machine's load is printed with
each build.

    bench/startup/footprint.py [--duration 20] [--runs 5] BUILD_DIR...

Typical use, today's shared build against the static one with section GC and LTO:

    cmake -S . -B build-shared -DCMAKE_BUILD_TYPE=Release -DHUX_SECTION_GC=OFF -DHUX_STATIC_DEPS=OFF
    cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release    # the Release default on Linux
    cmake --build build-shared --target hux-os-metrics; cmake --build build-static --target hux-os-metrics
    bench/startup/footprint.py build-shared build-static
"""

import argparse
import collections
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../compare"))
sys.path.insert(0, HERE)
import compare  # noqa: E402
import first_datagram  # noqa: E402


def per_file_rss(pid):
    """Resident kB per mapped file (anonymous mappings under their bracketed names)."""
    out = collections.Counter()
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and "-" in parts[0] and not parts[0].endswith(":"):
                cur = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
            elif parts and parts[0] == "Rss:":
                out[cur] += int(parts[1])
    return out


def measure(build, duration, api_port, certdir):
    binary = os.path.join(build, "bin", "hux-os-metrics")
    work = tempfile.mkdtemp(prefix="hux-footprint-")
    for d in ("home", "log", "lock", "run"):
        os.makedirs(os.path.join(work, d))
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    stop = threading.Event()

    def drain():
        sink.settimeout(0.5)
        while not stop.is_set():
            try:
                sink.recvfrom(65536)
            except OSError:
                pass
    threading.Thread(target=drain, daemon=True).start()
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"),
           "SSL_CERT_DIR": certdir, "AWS_EC2_METADATA_DISABLED": "true",
           "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9/",
           "AWS_ENDPOINT_URL": "http://127.0.0.1:9/", "GCE_METADATA_HOST": "127.0.0.1:9"}
    argv = [binary, "--api-token=bench", "--host-id=1", "--fetch-config=false",
            "--api-uri=https://127.0.0.1:%d/api" % api_port, "--enable-cloudwatch=false",
            "--log-type=file", "--log-dir=" + work + "/log", "--lock-dir=" + work + "/lock",
            "--run-dir=" + work + "/run", "--aggr-uri=127.0.0.1:%d" % sink.getsockname()[1]]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples, files = [], collections.Counter()
    try:
        t0 = time.monotonic()
        while time.monotonic() - t0 < duration and proc.poll() is None:
            time.sleep(1)
            if time.monotonic() - t0 >= duration / 2 and proc.poll() is None:
                samples.append(compare.memory_kb(proc.pid))
                files = per_file_rss(proc.pid)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        stop.set()
        sink.close()
        shutil.rmtree(work, ignore_errors=True)
    if not samples:
        return None, files
    med = {k: statistics.median(s[k] for s in samples) for k in samples[0]}
    med["file"] = med["rss"] - med["anon"]
    return med, files


def linked(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if "=>" in line]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=20)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("builds", nargs="+")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="hux-footprint-api-")
    try:
        api, certdir = compare.start_fake_api(work)
        print("%-24s %7s %7s %7s %7s %7s %8s %9s" % ("build", "RSS MB", "PSS MB", "priv MB",
                                                      "anon MB", "file MB", "size MB",
                                                      "start ms"))
        details = []
        for build in a.builds:
            load0 = os.getloadavg()[0]
            med, files = measure(build, a.duration, api.server_address[1], certdir)
            binary = os.path.join(build, "bin", "hux-os-metrics")
            starts = []
            for _ in range(a.runs):
                w = tempfile.mkdtemp(prefix="hux-start-")
                try:
                    starts.append(first_datagram.one_run(binary, w, 10))
                finally:
                    shutil.rmtree(w, ignore_errors=True)
            got = [t for t in starts if t is not None]
            start = "%9.0f" % (1000 * statistics.median(got)) if got else "     none"
            if med is None:
                print("%-24s exited early" % build)
                continue
            print("%-24s %7.1f %7.1f %7.1f %7.1f %7.1f %8.1f %s   load %.1f -> %.1f" % (
                os.path.basename(os.path.normpath(build)), med["rss"] / 1024, med["pss"] / 1024,
                med["private"] / 1024, med["anon"] / 1024, med["file"] / 1024,
                os.path.getsize(binary) / 1e6, start, load0, os.getloadavg()[0]))
            details.append((build, files, linked(binary)))
        print("\nresident kB per mapping:")
        for build, files, libs in details:
            top = ", ".join("%s %d" % (k, v) for k, v in files.most_common(8))
            print("  %s: %s" % (os.path.basename(os.path.normpath(build)), top))
            print("    links: %s" % " ".join(libs))
        print("\nservice API stand-in: %d requests, %d check-ins" % (compare.FakeApi.requests,
                                                                    compare.FakeApi.checkins))
        api.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
