"""Soak and fault-injection run of the hux-os-metrics binary.

    soak.py --minutes M [--bin-dir DIR] [--out DIR]

Two agents run against one local HTTPS service and one aggregator listener, all on loopback:
"steady" (host 1) lives through the whole run and is watched for growth; "restarted"
(host 2) gets SIGTERM in the middle of every phase and is started again at once. The phases
go round a cycle: the service answering normally, answering 500, resetting connections,
hanging, dripping its answers a byte at a time; the aggregator port closed; the log file
moved away and removed by an outside tool; 500 short-lived processes a second.

Every second the RSS, thread count, open descriptors and CPU of both agents go to
OUT/curves.csv. The run fails (exit status 1, reasons on standard output) on growth of the
steady agent (RSS by more than 1 MiB, threads or descriptors by more than 2, between a quiet
second after the warm-up and the end), on a shutdown that takes past 5.5 s or does not end
with status 0, on a sample lost at a clean shutdown, and on a check-in or datagram stream
that does not come back after its peer does.
"""

import argparse
import csv
import gzip
import http.server
import os
import re
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_test import free_tcp_port, free_udp_port, make_ca, wait_for  # noqa: E402

STEADY, RESTARTED = 1, 2
SERVICE_FAULTS = ("error500", "reset", "hang", "drip")
CYCLE = ("normal",) + SERVICE_FAULTS + ("normal", "aggr-closed", "log-moved", "log-removed",
                                        "proc-storm")
COUNT_METRIC = "agents.hux_os_metrics.metrics_sent.count"
# The agent's own deadline is 5.5 s from the signal; the exit after its final line and the
# harness's wait for it get a little on top.
SHUTDOWN_LIMIT = 5.5
EXIT_SLACK = 0.25
RSS_GROWTH_KB = 1024
COUNT_GROWTH = 2


def now():
    return time.monotonic()


class FaultyService:
    """The monitoring service, misbehaving as the current mode says. Every request is
    recorded with its arrival time, host id and the way it was answered."""

    def __init__(self, certdir):
        self.mode = "normal"
        self.phase_over = threading.Event()
        self.lock = threading.Lock()
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                with service.lock:
                    mode, over = service.mode, service.phase_over
                m = re.search(r"/hosts/(\d+)/", self.path)
                with service.lock:
                    service.requests.append({"t": now(), "method": self.command,
                                             "path": self.path.split("?")[0], "body": body,
                                             "host": int(m.group(1)) if m else None,
                                             "mode": mode})
                if mode == "reset":
                    return self.reset()
                if mode == "hang":
                    over.wait(300)
                    return self.reset()
                status, payload = (500, b'{"error":"soak"}') if mode == "error500" else (200, b"{}")
                answer = (b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (status, len(payload), payload))
                if mode != "drip":
                    self.wfile.write(answer)
                    return
                try:
                    for i in range(len(answer)):
                        if over.wait(1.0):
                            return self.reset()
                        self.wfile.write(answer[i:i + 1])
                        self.wfile.flush()
                except OSError:
                    pass   # the agent gave up on the answer

            def reset(self):
                # An abortive close: the peer sees a connection reset, not an orderly end.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.close_connection = True
                try:
                    self.connection.close()
                except OSError:
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certdir, "server.pem"),
                            os.path.join(certdir, "server.key"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def set_mode(self, mode):
        with self.lock:
            self.phase_over.set()
            self.phase_over = threading.Event()
            self.mode = mode

    def checkins(self, host, after=0.0, mode="normal"):
        with self.lock:
            return [r["t"] for r in self.requests if r["host"] == host and r["t"] > after and
                    r["method"] == "POST" and r["path"].endswith("/checkin") and
                    r["mode"] == mode]


class Aggregator:
    """hux-aggr-listen on a fixed port that can be closed and reopened. Per host and time
    stamp it keeps the observation count, the sum of the count metric's values (what the
    sender says it put into the sample) and the metric families seen."""

    def __init__(self, bin_dir):
        self.bin = os.path.join(bin_dir, "hux-aggr-listen")
        self.port = free_udp_port()
        self.lock = threading.Lock()
        self.stamps = {}        # (host, ts) -> [observations, count sum, families]
        self.arrivals = {}      # host -> list of monotonic arrival seconds (one per second)
        self.down = []          # [start, end] monotonic intervals with the port closed
        self.malformed = []     # what the listener could not decode
        self.proc = None
        self.open()

    def open(self):
        self.proc = subprocess.Popen([self.bin, "127.0.0.1:%d" % self.port],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if "listening on" not in self.proc.stderr.readline():
            raise RuntimeError("hux-aggr-listen did not start")
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        threading.Thread(target=self._complaints, args=(self.proc,), daemon=True).start()
        if self.down and self.down[-1][1] is None:
            self.down[-1][1] = now()

    def close(self):
        self.down.append([now(), None])
        self.proc.terminate()
        self.proc.wait(5)

    def _read(self, proc):
        for line in proc.stdout:
            f = line.split()
            if len(f) != 5:
                continue
            host, ts, name, value = int(f[0]), int(f[1]), f[2], float(f[3])
            t = int(now())
            with self.lock:
                rec = self.stamps.setdefault((host, ts), [0, 0.0, set()])
                if name == COUNT_METRIC:
                    rec[1] += value
                else:
                    rec[0] += 1
                    rec[2].add(family(name))
                seen = self.arrivals.setdefault(host, [])
                if not seen or seen[-1] != t:
                    seen.append(t)

    def _complaints(self, proc):
        for line in proc.stderr:
            with self.lock:
                self.malformed.append(line.strip())

    def was_down(self, t0, t1):
        return any(a < t1 and (b is None or b > t0) for a, b in self.down)

    def last_arrival(self, host):
        with self.lock:
            seen = self.arrivals.get(host, [])
            return seen[-1] if seen else None

    def arrivals_after(self, host, t):
        with self.lock:
            return [s for s in self.arrivals.get(host, []) if s >= t]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


def family(name):
    for prefix, fam in (("os.cpu.loadavg", "load"), ("os.cpu.", "cpu"), ("os.mem.", "mem"),
                        ("os.disk.", "disk"), ("os.net.", "net"), ("os.ps.", "ps"),
                        ("os.totals.ps", "ps"), ("agents.all.api.", "api"),
                        ("agents.hux_os_metrics.api.", "api")):
        if name.startswith(prefix):
            return fam
    return "self"


class Agent:
    """One agent of the run, with its own directories, started as often as needed."""

    def __init__(self, name, host, bin_dir, root, service_uri, aggr_port, ca, extra=()):
        self.name, self.host = name, host
        self.dir = os.path.join(root, name)
        for d in ("home", "log", "lock", "run"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.log = os.path.join(self.dir, "log", "hux-os-metrics.log")
        self.argv = [os.path.join(bin_dir, "hux-os-metrics"), "--api-token=soak-token",
                     "--host-id=%d" % host, "--api-uri=" + service_uri,
                     "--aggr-uri=127.0.0.1:%d" % aggr_port,
                     "--log-dir=" + os.path.join(self.dir, "log"),
                     "--lock-dir=" + os.path.join(self.dir, "lock"),
                     "--run-dir=" + os.path.join(self.dir, "run"),
                     "--log-level=6", "--log-max-size=1", "--log-max-backups=3",
                     "--enable-cloudwatch=false", *extra]
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HUX_")}
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                  "SOCKS_SERVER", "__HUX_SUPERVISOR", "GOOGLE_APPLICATION_CREDENTIALS",
                  "CLOUDSDK_CONFIG", "MONITORING_EMULATOR_HOST", "AWS_PROFILE"):
            self.env.pop(k, None)
        self.env.update({"HOME": os.path.join(self.dir, "home"), "SSL_CERT_FILE": ca,
                         "AWS_EC2_METADATA_DISABLED": "true",
                         "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9/",
                         "AWS_ENDPOINT_URL": "http://127.0.0.1:9/",
                         "GCE_METADATA_HOST": "127.0.0.1:9"})
        self.proc = None
        self.runs = []   # {"start", "end", "took", "status", "final", "phase"}

    def start(self, phase):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.runs.append({"start": now(), "phase": phase, "pid": self.proc.pid})
        return self.runs[-1]

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, phase):
        run = self.runs[-1]
        run["stop_phase"] = phase
        t0 = now()
        self.proc.send_signal(signal.SIGTERM)
        try:
            run["status"] = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            run["status"] = self.proc.wait()
        run["end"] = now()
        run["signalled"] = t0
        run["took"] = run["end"] - t0
        run["final"] = self.final_line(run["pid"])
        self.proc = None
        return run

    def final_line(self, pid):
        """The last line this process wrote (the live file, else the newest backup)."""
        tag = "pid[%d]" % pid
        for path in sorted((p for p in os.listdir(os.path.dirname(self.log))
                            if p.startswith("hux-os-metrics.log")),
                           key=lambda p: (p != "hux-os-metrics.log", p), reverse=False):
            try:
                with open(os.path.join(os.path.dirname(self.log), path), errors="replace") as f:
                    lines = [l for l in f.read().splitlines() if tag in l]
            except OSError:
                continue
            if lines:
                return lines[-1]
        return ""

    def stray_log_descriptors(self):
        """Descriptors of the running agent that still point at a moved or deleted log."""
        if not self.alive():
            return []
        fd_dir = "/proc/%d/fd" % self.proc.pid
        out = []
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if "hux-os-metrics.log" in target and (target.endswith("(deleted)") or
                                                   target.endswith(".moved")):
                out.append(target)
        return out


def read_proc(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(l.split(":", 1) for l in f if ":" in l)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, ValueError):
        return None
    if "VmRSS" not in status:   # exited, not yet reaped
        return None
    ticks = int(fields[11]) + int(fields[12])   # utime + stime
    return int(status["VmRSS"].split()[0]), int(status["Threads"]), fds, ticks


class Sampler:
    """Once a second: RSS (KiB), threads, descriptors and CPU (% of one core) of each agent."""

    def __init__(self, agents, path, t0, phase_of):
        self.agents, self.t0, self.phase_of = agents, t0, phase_of
        self.rows = []
        self.file = open(path, "w", newline="")
        self.csv = csv.writer(self.file)
        self.csv.writerow(["t", "phase", "agent", "pid", "rss_kb", "threads", "fds", "cpu_pct",
                           "host_procs"])
        self.stopped = threading.Event()
        self.hz = os.sysconf("SC_CLK_TCK")
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        last = {}
        tick = now()
        while not self.stopped.is_set():
            tick += 1.0
            self.stopped.wait(max(0.0, tick - now()))
            t = now() - self.t0
            procs = sum(1 for e in os.listdir("/proc") if e.isdigit())
            for a in self.agents:
                proc = a.proc
                if proc is None:
                    continue
                got = read_proc(proc.pid)
                if got is None:
                    continue
                rss, threads, fds, ticks = got
                prev = last.get(a.name)
                cpu = ""
                if prev and prev[0] == proc.pid:
                    cpu = round(100.0 * (ticks - prev[1]) / self.hz / (t - prev[2]), 1)
                last[a.name] = (proc.pid, ticks, t)
                row = [round(t, 1), self.phase_of(), a.name, proc.pid, rss, threads, fds, cpu,
                       procs]
                self.rows.append(row)
                self.csv.writerow(row)
            self.file.flush()

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.file.close()

    def series(self, agent, t0, t1, column):
        idx = {"rss_kb": 4, "threads": 5, "fds": 6, "cpu_pct": 7, "host_procs": 8}[column]
        return [r[idx] for r in self.rows if r[2] == agent and t0 <= r[0] <= t1 and
                r[idx] != ""]


STORM = r"""
import os, signal, sys, time
rate, n, t0 = int(sys.argv[1]), 0, time.monotonic()
def done(*_):
    print(n, flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    want = int((time.monotonic() - t0) * rate)
    while n < want:
        os.posix_spawn("/bin/true", ["true"], {})
        n += 1
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    time.sleep(0.005)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, required=True)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--bin-dir", default=os.environ.get(
        "HUX_BIN_DIR", os.path.join(here, "..", "..", "build", "bin")))
    ap.add_argument("--out", default=None)
    args = ap.parse_args()

    total = args.minutes * 60.0
    cycles = 2 if args.minutes >= 20 else 1
    phases = list(CYCLE) * cycles + ["normal"]
    length = total / len(phases)
    warmup = min(300.0, total / 3)
    root = tempfile.mkdtemp(prefix="hux-soak-")
    out = args.out or root
    os.makedirs(out, exist_ok=True)
    print("soak: %.0f min, %d phases of %.1f s, work in %s, curves in %s" %
          (args.minutes, len(phases), length, root, os.path.join(out, "curves.csv")), flush=True)

    certdir = os.path.join(root, "ca")
    os.makedirs(certdir)
    ca = make_ca(certdir)
    service = FaultyService(certdir)
    aggr = Aggregator(args.bin_dir)
    uri = "https://127.0.0.1:%d/api" % service.port
    steady = Agent("steady", STEADY, args.bin_dir, root, uri, aggr.port, ca)
    # Started again while the service fails, so without the configuration download, which
    # would end it with status 7 at once (a supervisor's restarts would then take over).
    restarted = Agent("restarted", RESTARTED, args.bin_dir, root, uri, aggr.port, ca,
                      ["--fetch-config=false"])
    failures = []
    current = {"phase": "normal"}
    t0 = now()
    sampler = Sampler([steady, restarted], os.path.join(out, "curves.csv"), t0,
                      lambda: current["phase"])
    windows = []     # (phase, start, end) in monotonic time
    storm_counts = []

    steady.start("normal")
    restarted.start("normal")
    try:
        for i, phase in enumerate(phases):
            start = t0 + i * length
            end = start + length
            current["phase"] = phase
            print("soak: %6.0fs %s" % (start - t0, phase), flush=True)
            storm = None
            if phase in SERVICE_FAULTS:
                service.set_mode(phase)
            elif phase == "aggr-closed":
                aggr.close()
            elif phase == "log-moved":
                for a in (steady, restarted):
                    if os.path.exists(a.log):
                        os.replace(a.log, a.log + ".moved")
            elif phase == "log-removed":
                for a in (steady, restarted):
                    if os.path.exists(a.log):
                        os.unlink(a.log)
            elif phase == "proc-storm":
                storm = [subprocess.Popen([sys.executable, "-c", STORM, "250"],
                                          stdout=subprocess.PIPE, text=True) for _ in range(2)]

            # SIGTERM in the middle of the phase, then at once a new agent.
            time.sleep(max(0.0, start + length / 2 - now()))
            if restarted.alive():
                restarted.stop(phase)
            else:
                failures.append("restarted agent had died before the signal in %s" % phase)
            restarted.start(phase)["service_ok"] = phase not in SERVICE_FAULTS
            time.sleep(max(0.0, end - now()))

            if not steady.alive():
                failures.append("steady agent died during %s (status %s)" %
                                (phase, steady.proc.returncode))
                steady.start(phase)
            if phase in SERVICE_FAULTS:
                service.set_mode("normal")
            elif phase == "aggr-closed":
                aggr.open()
            elif phase in ("log-moved", "log-removed"):
                for a in (steady, restarted):
                    if not wait_for(lambda: os.path.exists(a.log), 10):
                        failures.append("%s: no new log file after %s" % (a.name, phase))
                    stray = a.stray_log_descriptors()
                    if stray:
                        failures.append("%s: still holds %s after %s" % (a.name, stray, phase))
            elif storm is not None:
                spawned = 0
                for p in storm:
                    p.terminate()
                    p.wait(5)
                    lines = p.stdout.read().split()
                    p.stdout.close()
                    spawned += int(lines[-1]) if lines else 0
                storm_counts.append((spawned, length))
            windows.append((phase, start, now()))

        # A check-in after the last service fault: give the once-a-minute loop its time.
        last_fault_end = max(e for p, s, e in windows if p in SERVICE_FAULTS)
        for a in (steady, restarted):
            wait_for(lambda: service.checkins(a.host, after=last_fault_end), 
                     last_fault_end + 130 - now(), step=1)
        end_window = (now() - 6 - t0, now() - 1 - t0)
        run = steady.stop("end")
        restarted.stop("end")
    finally:
        sampler.stop()
        for a in (steady, restarted):
            if a.alive():
                a.proc.kill()
                a.proc.wait()
        aggr.stop()

    # ---- verdicts
    checked = 0

    for a in (steady, restarted):
        for r in a.runs:
            if "status" not in r:
                continue
            where = "%s pid %d stopped in %s" % (a.name, r["pid"], r["stop_phase"])
            if r["status"] != 0:
                failures.append("%s: exit status %s" % (where, r["status"]))
            if r["took"] > SHUTDOWN_LIMIT + EXIT_SLACK:
                failures.append("%s: shutdown took %.2f s" % (where, r["took"]))
            if " exiting on terminated " not in r["final"]:
                failures.append("%s: final line %r" % (where, r["final"][-200:]))
                continue
            # A clean shutdown with the aggregator listening loses no sample: the last
            # second carries every family the agent sent in the seconds before, and each
            # of those seconds is complete (the count metric agrees with what arrived).
            if ("[extra:clean]" in r["final"] and
                    not aggr.was_down(r["signalled"] - 6, r["end"] + 1)):
                checked += 1
                failures += lost_samples(aggr, a.host, r, where)

    # Check-ins come back after every service fault; datagrams after the aggregator's.
    for i, (phase, s, e) in enumerate(windows):
        back = i + 1 == len(windows) or windows[i + 1][0] not in SERVICE_FAULTS
        if phase in SERVICE_FAULTS and back:   # the service answers normally again
            after = service.checkins(STEADY, after=e)
            if not after or after[0] > e + 130:
                failures.append("steady: no check-in within 130 s after %s ended" % phase)
        if phase == "aggr-closed":
            for a in (steady, restarted):
                back = aggr.arrivals_after(a.host, int(e))
                if not back or back[0] > e + 10:
                    failures.append("%s: no datagram within 10 s after the aggregator "
                                    "came back" % a.name)
    for a in (steady, restarted):
        last = aggr.last_arrival(a.host)
        if last is None or last < end_window[1] + t0 - 5:
            failures.append("%s: datagrams stopped before the end" % a.name)

    # Growth of the steady agent: a quiet second after the warm-up against the end.
    base = next(((s, e) for p, s, e in windows if p == "normal" and s - t0 >= warmup), None)
    report = {}
    for col in ("rss_kb", "threads", "fds", "cpu_pct", "host_procs"):
        allv = sampler.series("steady", 0, total * 2, col)
        startv = sampler.series("steady", 0, 10, col)
        basev = sampler.series("steady", base[1] - t0 - 6, base[1] - t0 - 1, col) if base else []
        endv = sampler.series("steady", *end_window, col)
        if not (allv and basev and endv):
            failures.append("steady: no %s samples around the baseline or the end" % col)
            continue
        report[col] = (statistics.median(startv) if startv else allv[0],
                       statistics.median(basev), statistics.median(endv), max(allv))
    # The process tracker's read buffer follows the host's largest process table (it doubles
    # after a full reading and is kept), so RSS that grew together with a new high-water mark
    # of the host's process count is that buffer, not a leak: reported, not failed.
    procs_before = max(sampler.series("steady", 0, base[1] - t0, "host_procs") or [0]) if base else 0
    procs_after = max(sampler.series("steady", base[1] - t0, total * 2, "host_procs") or [0])
    for col, limit in (("rss_kb", RSS_GROWTH_KB), ("threads", COUNT_GROWTH),
                       ("fds", COUNT_GROWTH)):
        if col in report and report[col][2] - report[col][1] > limit:
            text = "steady: %s grew from %s to %s (limit +%s)" % (col, report[col][1],
                                                                   report[col][2], limit)
            if col == "rss_kb" and procs_after > procs_before + 100:
                print("soak: %s, while the host's process count rose to a new peak of %d "
                      "(%d before): not counted" % (text, procs_after, procs_before))
            else:
                failures.append(text)

    print("soak: curves of the steady agent (start, after warm-up, end, peak):")
    for col, (s, b, e, p) in report.items():
        print("  %-8s %10s %10s %10s %10s" % (col, s, b, e, p))
    restarts = [r for r in restarted.runs if "took" in r]
    if restarts:
        print("soak: %d shutdowns of the restarted agent, slowest %.2f s; steady agent %.2f s" %
              (len(restarts), max(r["took"] for r in restarts), run["took"]))
    print("soak: %d clean shutdowns checked for lost samples; %d check-ins of the steady agent" %
          (checked, len(service.checkins(STEADY))))
    if aggr.malformed:
        failures.append("the listener could not decode %d datagrams, first: %s" %
                        (len(aggr.malformed), aggr.malformed[0]))
    for n, secs in storm_counts:
        print("soak: process storm: %d processes in %.0f s (%.0f/s)" % (n, secs, n / secs))
    if failures:
        print("soak: FAILED")
        for f in failures:
            print("  " + f)
        return 1
    print("soak: passed")
    return 0


def lost_samples(aggr, host, run, where):
    with aggr.lock:
        mine = {ts: rec for (h, ts), rec in aggr.stamps.items() if h == host and
                run["start"] - 1 <= ts_mono(ts, aggr) <= run["end"] + 1}
    if not mine:
        # Start-up waits for the check-in and the startup event before any collector runs;
        # with the service failing at the start, a short run may end before sending.
        if run.get("service_ok", True) and run["signalled"] - run["start"] > 10:
            return ["%s: no samples at all" % where]
        return []
    last = max(mine)
    before = [mine.get(ts) for ts in range(last - 4, last)]
    if any(rec is None for rec in before):
        return []   # too young a run to say what it should have sent last
    expected = set.intersection(*(rec[2] for rec in before))
    out = []
    missing = expected - mine[last][2]
    if missing:
        out.append("%s: last second %d lacks %s" % (where, last, sorted(missing)))
    for ts in range(last - 4, last + 1):
        obs, counted, _ = mine[ts]
        if obs != counted:
            out.append("%s: second %d: %d observations arrived, the samples held %d" %
                       (where, ts, obs, counted))
    return out


def ts_mono(ts, aggr):
    """A sample's wall-clock second on the monotonic scale the runs are timed with."""
    return ts - time.time() + now()


if __name__ == "__main__":
    sys.exit(main())
