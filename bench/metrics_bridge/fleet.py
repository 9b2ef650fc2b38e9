#!/usr/bin/env python3
"""A fleet into one hux-metrics-bridge writing to VictoriaMetrics (not run by CI).

Datagrams recorded from the real agent (binary encoding) are replayed as HOSTS hosts: each
second, every host's copy of one recorded second, with its host id and the current second
written into the header. The bridge writes every update to a local VictoriaMetrics.
Reports the bridge's CPU per 100 000 observations, its peak RSS per series, and whether
every point sent reached the store.

  bench/metrics_bridge/fleet.py [--hosts 200] [--seconds 30] [--bin build/bin]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "../../tests/fixtures/bridge/agent_binary.datagrams")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return r.read().decode()


def recorded_seconds():
    """The recorded binary datagrams grouped by their second, whole seconds only."""
    data = open(FIXTURE, "rb").read()
    grams, i = [], 0
    while i < len(data):
        (n,) = struct.unpack(">I", data[i:i + 4])
        grams.append(data[i + 4:i + 4 + n])
        i += 4 + n
    by = {}
    for g in grams:
        if len(g) >= 16 and g[0] < 0x20:
            by.setdefault(struct.unpack(">I", g[12:16])[0], []).append(g)
    secs = sorted(by)[1:-1]  # the first and last seconds were cut by the recording
    return [by[s] for s in secs]


def names_of(gram):
    """(name, type) of each record of a binary datagram."""
    out, i = [], 16
    while i < len(gram):
        t = gram[i + 8]
        n = gram[i + 9]
        out.append((gram[i + 10:i + 10 + n], t))
        i += 10 + n
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hosts", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--bin", default=os.path.join(HERE, "../../build/bin"))
    a = ap.parse_args()
    seconds = recorded_seconds()
    work = tempfile.mkdtemp(prefix="hux-fleet-")
    procs = []
    try:
        vm_port, udp, http = free_port(), free_port(socket.SOCK_DGRAM), free_port()
        vm = "http://127.0.0.1:%d" % vm_port
        procs.append(subprocess.Popen(
            ["victoria-metrics", "-httpListenAddr=127.0.0.1:%d" % vm_port,
             "-storageDataPath=" + os.path.join(work, "vm"), "-search.latencyOffset=1s",
             "-loggerLevel=ERROR", "-search.maxUniqueTimeseries=10000000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        bridge = subprocess.Popen(
            [os.path.join(a.bin, "hux-metrics-bridge"), "--listen-udp=127.0.0.1:%d" % udp,
             "--listen-http=127.0.0.1:%d" % http, "--remote-write-url=%s/api/v1/write" % vm],
            stderr=open(os.path.join(work, "bridge.log"), "w"))
        procs.append(bridge)
        for _ in range(100):
            try:
                get(vm + "/health")
                get("http://127.0.0.1:%d/metrics" % http)
                break
            except OSError:
                time.sleep(0.2)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dest = ("127.0.0.1", udp)
        cpu0 = cpu_seconds(bridge.pid)
        observations = 0
        expected = set()  # (host, name, second): one point per series and second
        summaries = 0
        start_second = int(time.time()) + 1
        for k in range(a.seconds):
            sec = start_second + k
            while time.time() < sec:
                time.sleep(0.001)
            grams = seconds[k % len(seconds)]
            names = [names_of(g) for g in grams]
            # Spread each second's datagrams over its first 700 ms, as the agent paces.
            per_host = 0.7 / a.hosts
            for h in range(1, a.hosts + 1):
                head = struct.pack(">QI", 1_000_000 + h, sec)
                for g, ns in zip(grams, names):
                    sock.sendto(g[:4] + head + g[16:], dest)
                    observations += len(ns)
                    for name, t in ns:
                        expected.add((h, name, sec))
                        if t == ord("t"):
                            summaries += 1
                target = sec + h * per_host
                if time.time() < target:
                    time.sleep(target - time.time())
        time.sleep(1)
        cpu = cpu_seconds(bridge.pid) - cpu0
        page = get("http://127.0.0.1:%d/metrics" % http)
        series = int(float([l.split()[1] for l in page.splitlines()
                            if l.startswith("hux_metrics_bridge_series ")][0]))
        rss = peak_rss(bridge.pid)
        bridge.send_signal(signal.SIGTERM)
        bridge.wait(30)
        time.sleep(3)
        q = 'sum(count_over_time({host_id=~"1.*",__name__!~"hux_metrics_bridge.*"}[%ds]))' % (
            a.seconds + 120)
        ans = json.loads(get(vm + "/api/v1/query?" + urllib.parse.urlencode({"query": q})))
        stored = int(float(ans["data"]["result"][0]["value"][1])) if ans["data"]["result"] else 0
        want = len(expected) + summaries
        log = open(os.path.join(work, "bridge.log")).read().strip().splitlines()
        print("hosts %d, seconds %d, observations sent %d (%.0f per second)" % (
            a.hosts, a.seconds, observations, observations / a.seconds))
        print("bridge CPU %.3f s: %.3f s per 100 000 observations" % (
            cpu, cpu / observations * 1e5))
        print("series %d, peak RSS %.1f MiB: %.0f bytes per series" % (
            series, rss / 2**20, rss / series if series else 0))
        # A count sent twice in one second (the sender's count metric) is two points with one
        # time stamp: the store keeps both when they come in different requests.
        print("points expected (one per series and second) %d, in VictoriaMetrics %d, "
              "lost %d" % (want, stored, max(0, want - stored)))
        print("bridge: " + (log[-1] if log else ""))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
