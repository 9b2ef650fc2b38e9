#!/usr/bin/env python3
"""Side-by-side cost of the agent, Prometheus node_exporter and collectd on this machine.

Each runs alone for DURATION seconds at 1 Hz with matching collectors (CPU, load, memory,
disks, network interfaces, processes); the script reports CPU time per second (utime +
stime from /proc, all threads) and steady and peak RSS, with the machine's process count.
Then the same again with 2000 extra idle processes. Everything stays on loopback: the agent
runs with --dry-run and no configuration download, node_exporter listens on 127.0.0.1 and
is scraped there, collectd writes nowhere.

    bench/compare/compare.py [--duration 60] [--extra 2000] [--build build] [--only a,b]

Needs prometheus-node-exporter and collectd-core (apt-get install); a missing one is
skipped with a note.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_kb(pid):
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


def process_count():
    return sum(1 for d in os.listdir("/proc") if d.isdigit())


def measure(name, argv, duration, env=None, scrape=None, warmup=3):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    stop = threading.Event()
    if scrape:
        def scraper():
            while not stop.is_set():
                try:
                    urllib.request.urlopen(scrape, timeout=2).read()
                except OSError:
                    pass
                stop.wait(1)
        threading.Thread(target=scraper, daemon=True).start()
    try:
        time.sleep(warmup)
        if proc.poll() is not None:
            return {"name": name, "error": "exited with %d" % proc.returncode}
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        samples = []
        while time.monotonic() - t0 < duration:
            time.sleep(1)
            samples.append(rss_kb(proc.pid)[0])
        c1, t1 = cpu_seconds(proc.pid), time.monotonic()
        peak = rss_kb(proc.pid)[1]
        return {"name": name, "cpu_ms_per_s": 1000 * (c1 - c0) / (t1 - t0),
                "steady_rss_mb": statistics.median(samples[len(samples) // 2:]) / 1024,
                "peak_rss_mb": peak / 1024, "procs": process_count()}
    finally:
        stop.set()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=60)
    ap.add_argument("--extra", type=int, default=2000)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build"))
    ap.add_argument("--only", default="", help="comma-separated subset of: hux-os-metrics,"
                    "node_exporter,collectd")
    a = ap.parse_args()
    bindir = os.path.join(a.build, "bin")
    work = tempfile.mkdtemp(prefix="hux-compare-")
    for d in ("home", "log", "lock", "run"):
        os.makedirs(os.path.join(work, d))

    agent_env = dict(os.environ, HOME=os.path.join(work, "home"),
                     AWS_EC2_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9/",
                     GCE_METADATA_HOST="127.0.0.1:9")
    for k in ("GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "MONITORING_EMULATOR_HOST"):
        agent_env.pop(k, None)  # no credentials of the machine's user, no Google endpoint
    sink = subprocess.Popen([os.path.join(bindir, "hux-aggr-listen"), "--summary",
                             "127.0.0.1:8034"], stdout=subprocess.DEVNULL)
    agent = [os.path.join(bindir, "hux-os-metrics"), "--api-token=bench", "--host-id=1",
             "--dry-run", "--fetch-config=false", "--api-uri=https://127.0.0.1:9/api",
             "--enable-cloudwatch=false", "--log-type=file", "--log-dir=" + work + "/log",
             "--lock-dir=" + work + "/lock", "--run-dir=" + work + "/run"]

    runs = [("hux-os-metrics", agent, agent_env, None)]
    ne = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if ne:
        runs.append(("node_exporter", [ne, "--collector.disable-defaults", "--collector.cpu",
                     "--collector.loadavg", "--collector.meminfo", "--collector.vmstat",
                     "--collector.diskstats", "--collector.netdev", "--collector.processes",
                     "--web.listen-address=127.0.0.1:19100"], None,
                     "http://127.0.0.1:19100/metrics"))
    else:
        print("note: node_exporter not installed (apt-get install prometheus-node-exporter)")
    cd = shutil.which("collectd") or ("/usr/sbin/collectd" if os.path.exists("/usr/sbin/collectd") else None)
    if cd:
        conf = os.path.join(work, "collectd.conf")
        with open(conf, "w") as f:
            f.write('Interval 1\nBaseDir "%s"\nPIDFile "%s/collectd.pid"\nPluginDir "/usr/lib/collectd"\n'
                    % (work, work))
            for p in ("cpu", "load", "memory", "disk", "interface", "processes"):
                f.write("LoadPlugin %s\n" % p)
        runs.append(("collectd", [cd, "-f", "-C", conf], None, None))
    else:
        print("note: collectd not installed (apt-get install collectd-core)")

    if a.only:
        wanted = set(a.only.split(","))
        runs = [r for r in runs if r[0] in wanted]
    idle = []
    try:
        for label in ("as is", "with %d extra idle processes" % a.extra):
            if idle == [] and label != "as is":
                idle = [subprocess.Popen(["sleep", "100000"]) for _ in range(a.extra)]
            print("\n%s (%d processes), %d s each" % (label, process_count(), a.duration))
            print("%-16s %12s %14s %12s" % ("", "CPU ms/s", "steady RSS MB", "peak RSS MB"))
            for name, argv, env, scrape in runs:
                r = measure(name, argv, a.duration, env=env, scrape=scrape)
                if "error" in r:
                    print("%-16s %s" % (name, r["error"]))
                    continue
                print("%-16s %12.2f %14.1f %12.1f" % (name, r["cpu_ms_per_s"], r["steady_rss_mb"],
                                                      r["peak_rss_mb"]))
    finally:
        for p in idle:
            p.kill()
        for p in idle:
            p.wait()
        sink.terminate()
        sink.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
