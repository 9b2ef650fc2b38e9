#!/usr/bin/env python3
"""Side-by-side cost of the agent, Prometheus node_exporter and collectd on this machine.

All three run at the same time, at 1 Hz with matching collectors (CPU, load, memory, disks,
network interfaces, processes), so they see the same machine load. The script reports, per
phase: CPU time per second (utime + stime from /proc, all threads), RSS, PSS and private
memory (from smaps_rollup), the process count and the machine's load average at the start
and at the end of the phase, so a reader can judge the noise. Phases:

  as is                 the machine's own processes
  with N extra          N more idle processes (sleep)
  after the burst       the extra processes are gone again: memory should come back

Everything stays on loopback. The agent talks TLS to a local stand-in for the service API
(self-signed certificate, found through a hashed SSL_CERT_DIR), so its check-in and TLS
state are in the figures, and sends its datagrams to a local hux-aggr-listen; --dry-run
runs it with --dry-run --fetch-config=false instead. node_exporter listens on 127.0.0.1
and is scraped there once a second; collectd writes nowhere. The cloud tasks are off and
their endpoints point at loopback; the agent gets a private HOME.

The C floor (bench/floor/proc_floor.c, built here with cc) only reads /proc/[pid]/stat and
io for every process once a second: the least any per-process collection can cost. The
closing lines give each program's CPU per process (the slope between the first two phases)
and its fixed cost per second (the intercept).

    bench/compare/compare.py [--duration 30] [--extra 2000] [--build build] [--only a,b]
                             [--dry-run] [--agent-env K=V ...]

Needs prometheus-node-exporter and collectd-core (apt-get install, see scripts/setup.sh); a
missing one is skipped with a note.
"""

import argparse
import http.server
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def memory_kb(pid):
    """RSS, PSS, private (clean + dirty) and anonymous kB of the whole process."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out[parts[0][:-1]] = int(parts[1])
    return {"rss": out.get("Rss", 0), "pss": out.get("Pss", 0),
            "private": out.get("Private_Clean", 0) + out.get("Private_Dirty", 0),
            "anon": out.get("Anonymous", 0)}


def hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def process_count():
    return sum(1 for d in os.listdir("/proc") if d.isdigit())


class FakeApi(http.server.BaseHTTPRequestHandler):
    """Answers every request of the agent with an empty JSON object."""
    requests = 0
    checkins = 0

    def _answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        FakeApi.requests += 1
        if self.path.endswith("/checkin"):
            FakeApi.checkins += 1
        body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = _answer

    def log_message(self, *args):
        pass


def start_fake_api(work):
    """A loopback HTTPS server; returns (port, cert dir holding its hashed certificate)."""
    certdir = os.path.join(work, "certs")
    os.makedirs(certdir)
    key, crt = os.path.join(work, "api.key"), os.path.join(certdir, "api.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", crt], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "rehash", certdir], check=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeApi)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, certdir


class Watched:
    def __init__(self, name, argv, env=None, scrape=None):
        self.name = name
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env)
        self.stop = threading.Event()
        if scrape:
            def scraper():
                while not self.stop.is_set():
                    try:
                        urllib.request.urlopen(scrape, timeout=2).read()
                    except OSError:
                        pass
                    self.stop.wait(1)
            threading.Thread(target=scraper, daemon=True).start()

    def alive(self):
        return self.proc.poll() is None

    def end(self):
        self.stop.set()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure_phase(watched, duration):
    """CPU over `duration` seconds and the median memory of its second half, for all at once."""
    live = [w for w in watched if w.alive()]
    load0 = os.getloadavg()[0]
    c0 = {w.name: cpu_seconds(w.proc.pid) for w in live}
    t0 = time.monotonic()
    samples = {w.name: [] for w in live}
    while time.monotonic() - t0 < duration:
        time.sleep(1)
        for w in live:
            if w.alive():
                samples[w.name].append(memory_kb(w.proc.pid))
    t1 = time.monotonic()
    rows = []
    for w in live:
        if not w.alive():
            rows.append({"name": w.name, "error": "exited with %d" % w.proc.returncode})
            continue
        half = samples[w.name][len(samples[w.name]) // 2:]
        med = {k: statistics.median(s[k] for s in half) / 1024 for k in half[0]}
        rows.append(dict(name=w.name, cpu=1000 * (cpu_seconds(w.proc.pid) - c0[w.name]) / (t1 - t0),
                         peak=hwm_kb(w.proc.pid) / 1024, threads=threads(w.proc.pid), **med))
    return rows, load0, os.getloadavg()[0]


def report(label, rows, load0, load1, procs):
    print("\n%s: %d processes, load %.1f -> %.1f on %d CPUs" % (label, procs, load0, load1,
                                                                os.cpu_count()))
    print("%-16s %9s %8s %8s %8s %8s %8s %7s" % ("", "CPU ms/s", "RSS MB", "PSS MB",
                                                 "priv MB", "anon MB", "peak MB", "threads"))
    for r in rows:
        if "error" in r:
            print("%-16s %s" % (r["name"], r["error"]))
            continue
        print("%-16s %9.2f %8.1f %8.1f %8.1f %8.1f %8.1f %7d" % (
            r["name"], r["cpu"], r["rss"], r["pss"], r["private"], r["anon"], r["peak"],
            r["threads"]))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=30)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--extra", type=int, default=2000)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build"))
    ap.add_argument("--only", default="", help="comma-separated subset of: hux-os-metrics,"
                    "node_exporter,collectd,C floor")
    ap.add_argument("--dry-run", action="store_true",
                    help="run the agent with --dry-run --fetch-config=false (no TLS)")
    ap.add_argument("--agent-env", action="append", default=[], metavar="K=V",
                    help="extra environment for the agent (e.g. to weigh a setting)")
    a = ap.parse_args()
    bindir = os.path.join(a.build, "bin")
    work = tempfile.mkdtemp(prefix="hux-compare-")
    for d in ("home", "log", "lock", "run"):
        os.makedirs(os.path.join(work, d))

    agent_env = dict(os.environ, HOME=os.path.join(work, "home"),
                     AWS_EC2_METADATA_DISABLED="true",
                     AWS_EC2_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9/",
                     AWS_ENDPOINT_URL="http://127.0.0.1:9/",
                     GCE_METADATA_HOST="127.0.0.1:9")
    for k in ("GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "MONITORING_EMULATOR_HOST",
              "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE",
              "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        agent_env.pop(k, None)  # no credentials of the machine's user, nothing off the host
    for kv in a.agent_env:
        k, v = kv.split("=", 1)
        agent_env[k] = v
    sink = subprocess.Popen([os.path.join(bindir, "hux-aggr-listen"), "--summary",
                             "127.0.0.1:8034"], stdout=subprocess.DEVNULL)
    agent = [os.path.join(bindir, "hux-os-metrics"), "--api-token=bench", "--host-id=1",
             "--fetch-config=false", "--enable-cloudwatch=false", "--log-type=file",
             "--log-dir=" + work + "/log", "--lock-dir=" + work + "/lock",
             "--run-dir=" + work + "/run", "--aggr-uri=127.0.0.1:8034"]
    api = None
    if a.dry_run:
        agent += ["--dry-run", "--api-uri=https://127.0.0.1:9/api"]
    else:
        api, certdir = start_fake_api(work)
        agent += ["--api-uri=https://127.0.0.1:%d/api" % api.server_address[1]]
        agent_env["SSL_CERT_DIR"] = certdir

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

    floor_src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../floor/proc_floor.c")
    floor_bin = os.path.join(work, "proc_floor")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc and subprocess.run([cc, "-O2", "-o", floor_bin, floor_src]).returncode == 0:
        runs.append(("C floor", [floor_bin], None, None))
    else:
        print("note: no C compiler, the floor is left out")

    if a.only:
        wanted = set(a.only.split(","))
        runs = [r for r in runs if r[0] in wanted]
    watched = []
    idle = []
    try:
        watched = [Watched(name, argv, env, scrape) for name, argv, env, scrape in runs]
        time.sleep(a.warmup)
        phases = [("as is", None), ("with %d extra idle processes" % a.extra, "spawn"),
                  ("after the burst", "reap")]
        results = []
        for label, action in phases:
            if action == "spawn":
                idle = [subprocess.Popen(["sleep", "100000"]) for _ in range(a.extra)]
                time.sleep(a.warmup)
            elif action == "reap":
                for p in idle:
                    p.kill()
                for p in idle:
                    p.wait()
                idle = []
                time.sleep(a.warmup)
            procs = process_count()
            rows, load0, load1 = measure_phase(watched, a.duration)
            report(label, rows, load0, load1, procs)
            results.append((procs, {r["name"]: r for r in rows if "error" not in r}))
        if len(results) >= 2:
            (p0, r0), (p1, r1) = results[0], results[1]
            print("\nper process (slope between the first two phases) and fixed cost per second:")
            for name in r0:
                if name in r1 and p1 != p0:
                    slope = (r1[name]["cpu"] - r0[name]["cpu"]) / (p1 - p0)
                    print("%-16s %7.1f us/process/s  fixed %6.2f ms/s" % (
                        name, 1000 * slope, r0[name]["cpu"] - slope * p0))
        if api is not None:
            print("\nservice API stand-in: %d requests, %d check-ins" % (FakeApi.requests,
                                                                        FakeApi.checkins))
    finally:
        for p in idle:
            p.kill()
        for p in idle:
            p.wait()
        for w in watched:
            w.end()
        sink.terminate()
        sink.wait()
        if api is not None:
            api.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
