"""End-to-end tests of the hux-os-metrics binary.

Each test starts the agent against a local HTTPS service that records every request, with
hux-aggr-listen as the aggregator, and temporary log, lock and run directories. Nothing
leaves loopback: the cloud endpoints point at a closed local port and HOME is private.
"""

import gzip
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from peers import missing_peer

BIN = os.environ.get("HUX_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
AGENT = os.path.join(BIN, "hux-os-metrics")
LISTEN = os.path.join(BIN, "hux-aggr-listen")
HOST_ID = 4242


def make_ca(directory):
    """A CA and a server certificate for 127.0.0.1, made fresh for the run."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=hux e2e CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    return os.path.join(directory, "ca.pem")


class Service:
    """The monitoring service: records requests, answers 200 with an empty JSON object."""

    def __init__(self, certdir):
        self.requests = []
        self.lock = threading.Lock()
        self.hung = set()   # path endings whose requests never get an answer
        self.hang_after = {}  # path ending -> how many of its requests get an answer
        self.answers = {}  # path ending -> function(handler) writing the whole answer
        self.config_status = 200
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
                    service.requests.append({"method": self.command, "path": self.path,
                                             "headers": dict(self.headers), "body": body,
                                             "time": time.monotonic()})
                path = self.path.split("?")[0]
                with service.lock:
                    answered = len([r for r in service.requests
                                    if r["path"].split("?")[0] == path]) - 1
                    hang = any(path.endswith(h) for h in service.hung) or any(
                        path.endswith(h) and answered >= n for h, n in service.hang_after.items())
                if hang:
                    time.sleep(30)
                    return
                answer = next((f for h, f in list(service.answers.items()) if path.endswith(h)),
                              None)
                if answer is not None:
                    try:
                        answer(self)
                    except OSError:
                        self.close_connection = True  # the agent gave up reading
                    return
                status = 200
                if self.command == "GET" and self.path.endswith("/config"):
                    status = service.config_status
                payload = b"{}"
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certdir, "server.pem"), os.path.join(certdir, "server.key"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def uri(self):
        return "https://127.0.0.1:%d/api" % self.port

    def find(self, method, suffix, contains=None):
        with self.lock:
            for r in self.requests:
                if r["method"] == method and r["path"].split("?")[0].endswith(suffix):
                    if contains is None or contains.encode() in r["body"]:
                        return r
        return None

    def stop(self):
        self.server.shutdown()


class GoogleFake:
    """The Compute Engine metadata server and the Cloud Monitoring API, in plain HTTP on
    loopback, answering in the JSON shapes Google documents."""

    DESCRIPTORS = {
        "compute.googleapis.com/": [
            {"type": "compute.googleapis.com/instance/cpu/utilization", "metricKind": "GAUGE",
             "valueType": "DOUBLE", "unit": "10^2.%"},
            {"type": "compute.googleapis.com/instance/network/received_bytes_count",
             "metricKind": "DELTA", "valueType": "INT64", "unit": "By"},
        ],
        "monitoring.googleapis.com/": [],
    }

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, ctype="application/json", flavor=False):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                if flavor:
                    self.send_header("Metadata-Flavor", "Google")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path, _, query = self.path.partition("?")
                params = urllib.parse.parse_qs(query)
                with fake.lock:
                    fake.requests.append({"path": path, "params": params,
                                          "headers": dict(self.headers)})
                if path == "/" or path.startswith("/computeMetadata/"):
                    if self.headers.get("Metadata-Flavor") != "Google":
                        return self.answer(403, "Missing Metadata-Flavor\n", "text/html", True)
                    values = {"/": "computeMetadata/\n",
                              "/computeMetadata/v1/project/project-id": "e2e-project",
                              "/computeMetadata/v1/instance/name": "e2e-instance"}
                    if path in values:
                        return self.answer(200, values[path], "application/text", True)
                    return self.answer(404, "Not Found\n", "text/html", True)
                if path == "/v3/projects/e2e-project/metricDescriptors":
                    prefix = params["filter"][0].split('"')[1]
                    return self.answer(200, json.dumps(
                        {"metricDescriptors": fake.DESCRIPTORS.get(prefix, [])}))
                if path == "/v3/projects/e2e-project/timeSeries":
                    return self.answer(200, "{}")
                self.answer(404, json.dumps({"error": {"code": 404, "message": "Not found",
                                                       "status": "NOT_FOUND"}}))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def stop(self):
        self.server.shutdown()


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_tcp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_daemon(argv, port):
    """Starts a local proxy (a program name looked up on PATH: Debian and FreeBSD install
    them in different folders) and waits until it accepts connections; None if it cannot
    run."""
    program = shutil.which(argv[0])
    if program is None:
        return None
    proc = subprocess.Popen([program] + argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def accepting():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return proc.poll() is not None and None
    if not wait_for(accepting, 5):
        proc.kill()
        proc.wait()
        return None
    return proc


def wait_for(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Listener:
    """hux-aggr-listen on a free port, its observation lines collected."""

    def __init__(self):
        self.port = free_udp_port()
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([LISTEN, "127.0.0.1:%d" % self.port], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.split())

    def observations(self):
        with self.lock:
            return list(self.lines)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class AgentFixture(unittest.TestCase):
    """A fresh service, listener and directories for each test; no tests of its own."""

    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="hux-e2e-ca-")
        cls.ca = make_ca(cls.certdir)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hux-e2e-")
        for d in ("home", "log", "lock", "run"):
            os.makedirs(os.path.join(self.work, d))
        self.service = Service(self.certdir)
        self.listener = Listener()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.listener.stop()
        self.service.stop()

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HUX_")}
        env.update({
            "HOME": os.path.join(self.work, "home"),
            "SSL_CERT_FILE": self.ca,
            "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9/",
            "AWS_ENDPOINT_URL": "http://127.0.0.1:9/",
            "GCE_METADATA_HOST": "127.0.0.1:9",
        })
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                  "SOCKS_SERVER", "__HUX_SUPERVISOR", "GOOGLE_APPLICATION_CREDENTIALS",
                  "CLOUDSDK_CONFIG", "MONITORING_EMULATOR_HOST"):
            env.pop(k, None)
        return env

    def args(self, *extra, host_id=HOST_ID):
        return [AGENT, "--api-token=e2e-token", "--host-id=%d" % host_id,
                "--api-uri=" + self.service.uri(),
                "--aggr-uri=127.0.0.1:%d" % self.listener.port,
                "--log-dir=" + os.path.join(self.work, "log"),
                "--lock-dir=" + os.path.join(self.work, "lock"),
                "--run-dir=" + os.path.join(self.work, "run"),
                "--enable-cloudwatch=false", *extra]

    def start(self, *extra, env=None, **kw):
        p = subprocess.Popen(self.args(*extra, **kw), env={**self.env(), **(env or {})},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def log_text(self):
        path = os.path.join(self.work, "log", "hux-os-metrics.log")
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop_agent(self, proc, sig=signal.SIGTERM):
        t0 = time.monotonic()
        proc.send_signal(sig)
        status = proc.wait(10)
        return status, time.monotonic() - t0


class AgentTest(AgentFixture):
    def test_runs_checks_in_sends_and_stops_cleanly(self):
        agent = self.start()
        svc = self.service
        # Start-up: configuration download and report, check-in, startup event.
        self.assertTrue(wait_for(lambda: svc.find("POST", "/events", "Agent Startup"), 15),
                        "no startup event")
        get_config = svc.find("GET", "/hosts/%d/agents/hux-os-metrics/config" % HOST_ID)
        self.assertIsNotNone(get_config, "no configuration download")
        self.assertEqual(get_config["headers"].get("Authorization"), "Bearer e2e-token")
        checkin = svc.find("POST", "/hosts/%d/agents/hux-os-metrics/checkin" % HOST_ID)
        self.assertIsNotNone(checkin, "no check-in")
        self.assertEqual(checkin["headers"].get("Content-Encoding"), "gzip")
        status = json.loads(checkin["body"])
        self.assertEqual(status["version"], "1.8.447")
        report = [r for r in svc.requests if r["method"] == "PUT" and "/config" in r["path"]]
        self.assertTrue(report, "no configuration report")
        self.assertNotIn(b"e2e-token", report[0]["body"], "api-token reported in the clear")

        # Datagrams every second, each second's samples with the count metric.
        self.assertTrue(wait_for(lambda: len({o[1] for o in self.listener.observations()
                                              if len(o) == 5}) >= 3, 15), "datagrams stopped")
        obs = self.listener.observations()
        names = {o[2] for o in obs if len(o) == 5}
        for want in ("agents.hux_os_metrics.metrics_sent.count", "os.cpu.util_pml",
                     "os.cpu.loadavg", "os.mem.percent_used"):
            self.assertTrue(any(n == want or n.startswith(want) for n in names), want)
        self.assertTrue(any(n.startswith("os.ps.") for n in names))
        self.assertTrue(all(o[0] == str(HOST_ID) for o in obs if len(o) == 5))

        # The agent's own metrics: its API traffic.
        self.assertTrue(wait_for(lambda: any(
            o[2].startswith("agents.hux_os_metrics.api.") for o in self.listener.observations()
            if len(o) == 5), 10), "no API traffic metrics")

        # The values agree with what /proc says.
        def latest(name):
            vals = [float(o[3]) for o in self.listener.observations() if len(o) == 5 and o[2] == name]
            return vals[-1] if vals else None
        with open("/proc/meminfo") as f:
            mem_total_kb = int(next(l for l in f if l.startswith("MemTotal:")).split()[1])
        page = os.sysconf("SC_PAGE_SIZE")
        self.assertAlmostEqual(latest("os.mem.vm_bytes_total"),
                               (mem_total_kb * 1024 // page) * page, delta=page)
        with open("/proc/loadavg") as f:
            load1 = float(f.read().split()[0])
        self.assertAlmostEqual(latest("os.cpu.loadavg"), load1, delta=max(0.5, 0.25 * load1))
        busy = latest("os.cpu.util_pml")
        self.assertTrue(0 <= busy <= 1000, busy)

        # The variables report, 5 ticks after start-up.
        variables = wait_for(lambda: svc.find("PUT", "/hosts/%d/variables" % HOST_ID), 15)
        self.assertTrue(variables, "no variables report")
        body = json.loads(variables["body"])
        self.assertIn("kern.ostype", body)
        self.assertIn("osUsername", body)

        log = self.log_text()
        self.assertIn("hux-os-metrics version 1.8.447 starting, sending to "
                      "[127.0.0.1:%d]" % self.listener.port, log)
        self.assertIn("OS: freebsd ", log)
        # Off Google Cloud the Cloud Monitoring task ends after one information line.
        stackdriver = [l for l in log.splitlines() if "StackDriver" in l]
        self.assertEqual(len(stackdriver), 1, stackdriver)
        self.assertIn("[INFO] pid[", stackdriver[0])
        self.assertIn("StackDriver failed: ", stackdriver[0])
        self.assertIn("could not find default credentials", stackdriver[0])

        status, took = self.stop_agent(agent)
        self.assertEqual(status, 0)
        self.assertLess(took, 5.5)
        final = self.log_text().strip().splitlines()[-1]
        self.assertTrue(final.endswith(
            "hux-os-metrics version 1.8.447 exiting on terminated [event:sent] [extra:clean]"),
            final)
        self.assertIsNotNone(svc.find("POST", "/events", "stopped: signal received (terminated)"))

    def test_cloud_monitoring_on_google_cloud(self):
        google = GoogleFake()
        try:
            agent = self.start(env={"GCE_METADATA_HOST": google.address,
                                    "MONITORING_EMULATOR_HOST": google.address})
            self.assertTrue(wait_for(lambda: "StackDriver: found" in self.log_text(), 15),
                            self.log_text()[-3000:])
            log = self.log_text()
            self.assertIn('StackDriver ProjectID defaults to "e2e-project"', log)
            self.assertIn('StackDriver ResourceID defaults to "e2e-instance"', log)
            self.assertIn("StackDriver: found 2 metrics; monitoring 2 of them", log)
            paths = google.paths()
            self.assertIn("/computeMetadata/v1/project/project-id", paths)
            self.assertEqual(paths.count("/v3/projects/e2e-project/metricDescriptors"), 2)
            for r in google.requests:
                if r["path"].startswith("/computeMetadata/") or r["path"] == "/":
                    self.assertEqual(r["headers"].get("Metadata-Flavor"), "Google")
                else:
                    self.assertNotIn("Authorization", r["headers"])  # plain HTTP: no token
            status, took = self.stop_agent(agent)
            self.assertEqual(status, 0)
            self.assertLess(took, 5.5)
            log = self.log_text()
            for line in ("StackDriver metricSender exiting", "StackDriver monitorMetric finished",
                         "StackDriver exited"):
                self.assertIn(line, log)
        finally:
            google.stop()

    def test_shutdown_with_a_hung_service(self):
        agent = self.start("--log-type=stderr")
        self.assertTrue(wait_for(lambda: self.service.find("POST", "/events", "Agent Startup"), 15))
        self.service.hung.add("/events")
        time.sleep(1.5)
        # It ends (stop_agent waits 10 s) after its 5.5 s budget for the event, which the
        # unit tests time on a manual clock; here the final line tells it gave up waiting.
        status, _ = self.stop_agent(agent, signal.SIGINT)
        self.assertEqual(status, 0)
        final = agent.stderr.read().strip().splitlines()[-1]
        self.assertTrue(final.endswith("exiting on interrupt [event:timeout] [extra:clean]"), final)

    def test_shutdown_while_a_check_in_hangs(self):
        # The start-up check-in is answered, the check-in loop's first one never is: the
        # clean-up abandons it, so the loop sees its ticks end and the ticker finishes.
        self.service.hang_after["/checkin"] = 1
        agent = self.start("--log-type=stderr")
        checkins = lambda: [r for r in self.service.requests if r["path"].endswith("/checkin")]
        self.assertTrue(wait_for(lambda: len(checkins()) >= 2, 15), "no second check-in")
        self.assertTrue(wait_for(lambda: self.service.find("POST", "/events", "Agent Startup"), 15))
        time.sleep(1)
        status, took = self.stop_agent(agent)
        self.assertEqual(status, 0)
        self.assertLess(took, 5.0)
        err = agent.stderr.read()
        final = err.strip().splitlines()[-1]
        self.assertTrue(final.endswith("exiting on terminated [event:sent] [extra:clean]"), final)
        self.assertIn('Cancelling request with uri "/api/v2/hosts/%d/agents/hux-os-metrics/checkin"'
                      % HOST_ID, err)
        self.assertIsNotNone(self.service.find("POST", "/events", "stopped: signal received"))

    def test_termination_signal_before_the_handler_exists(self):
        # The configuration download hangs, long before the signal handler is started: the
        # signal ends the process at once, as its default action does.
        self.service.hung.add("/config")
        agent = self.start("--log-type=stderr")
        self.assertTrue(wait_for(lambda: self.service.find("GET", "/config"), 15))
        status, took = self.stop_agent(agent)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertLess(took, 2.0)

    def test_shutdown_during_start_up(self):
        # The first check-in hangs, so no task has started when the signal comes: the
        # clean-up step has nothing to wait for.
        self.service.hung.update({"/checkin", "/events"})
        agent = self.start("--log-type=stderr")
        self.assertTrue(wait_for(lambda: self.service.find("POST", "/checkin"), 15))
        time.sleep(2)
        status, took = self.stop_agent(agent)
        self.assertEqual(status, 0)
        self.assertLess(took, 7.0)
        final = agent.stderr.read().strip().splitlines()[-1]
        self.assertTrue(final.endswith("exiting on terminated [event:timeout] [extra:clean]"), final)

    def test_second_instance_with_the_same_host_id(self):
        first = self.start("--log-type=stderr")
        self.assertTrue(wait_for(lambda: self.service.find("POST", "/events", "Agent Startup"), 15))
        second = self.start("--log-type=stderr")
        self.assertEqual(second.wait(15), 5)
        self.assertIn("another instance appears to be running", second.stderr.read())
        other = self.start("--log-type=stderr", host_id=HOST_ID + 1)
        time.sleep(1.5)
        self.assertIsNone(other.poll(), "a different host id must run beside the first")
        for p in (first, other):
            self.assertEqual(self.stop_agent(p)[0], 0)

    def test_lock_path_problems_name_their_cause(self):
        lock = os.path.join(self.work, "lock", "hux-os-metrics_%d" % HOST_ID)
        cases = [("fifo", lambda: os.mkfifo(lock), "not a regular file"),
                 ("directory", lambda: os.mkdir(lock), "Is a directory")]
        for name, plant, reason in cases:
            with self.subTest(name):
                plant()
                try:
                    p = subprocess.run(self.args("--log-type=stderr"), env=self.env(),
                                       capture_output=True, text=True, timeout=30)
                finally:
                    os.rmdir(lock) if os.path.isdir(lock) else os.unlink(lock)
                # The lock's status, whatever the cause; the line names the cause.
                self.assertEqual(p.returncode, 5, p.stderr[-2000:])
                self.assertIn("cannot take the single-instance lock: open %s: %s" % (lock, reason),
                              p.stderr)
                self.assertNotIn("another instance", p.stderr)

    def test_exit_statuses_of_bad_options(self):
        base = self.args("--log-type=stderr")
        no_token = [a for a in base if not a.startswith("--api-token")]
        no_host = [a for a in base if not a.startswith("--host-id")]
        cases = [
            ("version", [AGENT, "--version"], 0, "hux-os-metrics version 1.8.447"),
            ("missing token", no_token, 3, "api-token flag required."),
            ("missing host", no_host, 1, "host-id flag required."),
            ("unknown flag", base + ["--no-such-option"], 1, "no-such-option"),
            ("bad log-type", base + ["--log-type=Stderr"], 1, "illegal value for --log-type: Stderr"),
            ("bad proxy", base + ["--proxy-uri=ftp://127.0.0.1:1"], 4, "bad proxy:"),
            ("bad tags mode", base + ["--tags-sync-mode=Merge"], 1,
             'Illegal value for --tags-sync-mode: "Merge"'),
        ]
        for name, argv, want_status, want_text in cases:
            with self.subTest(name):
                sent_before = len(self.service.requests)
                p = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, want_status, p.stderr[-2000:])
                self.assertIn(want_text, p.stdout + p.stderr)
                if name == "bad tags mode":  # found with the options: the service sees nothing
                    self.assertEqual(len(self.service.requests), sent_before)

    def test_bad_tags_sync_mode_is_written_to_the_log_file(self):
        # With the default file output the fatal line lands in the agent's log, where the
        # operator looks, and nothing reaches the service.
        p = subprocess.run(self.args("--tags-sync-mode=Mirror"), env=self.env(),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1, p.stderr[-2000:])
        self.assertRegex(self.log_text(),
                         r'\[FATAL\] pid\[\d+\] Illegal value for --tags-sync-mode: "Mirror"')
        self.assertEqual(p.stderr, "")
        self.assertEqual(self.service.requests, [])

    def test_values_shown_as_given(self):
        # An empty token shows as empty in the value table, not masked: it is missing.
        no_token = [a for a in self.args() if not a.startswith("--api-token")]
        p = subprocess.run(no_token + ["--help"], env=self.env(), capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('\n  -api-token                   ""\n', p.stdout)
        self.assertNotIn("<sensitive>", p.stdout)
        # Checking a configuration file without starting: its values in the table, a name
        # that is no option ignored, nothing sent.
        conf = os.path.join(self.work, "check.conf")
        with open(conf, "w") as f:
            f.write('{"log-level": 6, "log-levle": 3, "host-id": 7}\n')
        p = subprocess.run(self.args("--config-file=" + conf, "--help"), env=self.env(),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('\n  -log-level                   "6"\n', p.stdout)
        self.assertIn('\n  -host-id                     "%d"\n' % HOST_ID, p.stdout)  # flag wins
        self.assertNotIn("log-levle", p.stdout + p.stderr)
        self.assertEqual(self.service.requests, [])
        # A number out of range is quoted as the file wrote it.
        conf = os.path.join(self.work, "big.conf")
        for written in ("18446744073709551616", "1e20"):
            with self.subTest(written):
                with open(conf, "w") as f:
                    f.write('{"host-id": %s}\n' % written)
                argv = [a for a in self.args("--log-type=stderr") if not a.startswith("--host-id")]
                p = subprocess.run(argv + ["--config-file=" + conf], env=self.env(),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn('%s: invalid value "%s" for option host-id: value out of range'
                              % (conf, written), p.stderr)

    def through_proxy(self, proxy_uri, bad_proxy_uri, password):
        """The agent reaches the service only through the proxy: with good credentials it
        starts up; with a wrong password nothing reaches the service, the configuration
        download fails (status 7), and the password shows nowhere."""
        bad = subprocess.run(self.args("--log-type=stderr", "--proxy-uri=" + bad_proxy_uri),
                             env=self.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(bad.returncode, 7, bad.stderr[-2000:])
        self.assertIn("failed to get config from the API:", bad.stderr)
        self.assertNotIn("wrong-" + password, bad.stderr + bad.stdout)
        self.assertEqual(self.service.requests, [])

        agent = self.start("--log-type=stderr", "--proxy-uri=" + proxy_uri)
        self.assertTrue(wait_for(lambda: self.service.find("POST", "/events", "Agent Startup"), 20),
                        "no startup event through the proxy")
        self.assertEqual(self.stop_agent(agent)[0], 0)
        self.assertNotIn(password, agent.stderr.read())

    def test_through_a_socks5_proxy(self):
        port = free_tcp_port()
        proxy = start_daemon(["microsocks", "-i", "127.0.0.1", "-p", str(port),
                              "-u", "hux", "-P", "s3cret"], port)
        if proxy is None:
            missing_peer("microsocks", "microsocks cannot be started")
        try:
            self.through_proxy("socks5://hux:s3cret@127.0.0.1:%d" % port,
                               "socks5://hux:wrong-s3cret@127.0.0.1:%d" % port, "s3cret")
        finally:
            proxy.kill()
            proxy.wait()

    def test_through_an_http_proxy(self):
        port = free_tcp_port()
        conf = os.path.join(self.work, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nConnectPort %d\n"
                    "BasicAuth hux s3cret\nLogLevel Critical\n" % (port, self.service.port))
        proxy = start_daemon(["tinyproxy", "-d", "-c", conf], port)
        if proxy is None:
            missing_peer("tinyproxy", "tinyproxy cannot be started")
        try:
            self.through_proxy("http://hux:s3cret@127.0.0.1:%d" % port,
                               "http://hux:wrong-s3cret@127.0.0.1:%d" % port, "s3cret")
        finally:
            proxy.kill()
            proxy.wait()

    def test_dry_run_sends_no_write(self):
        agent = self.start("--log-type=stderr", "--dry-run")
        self.assertTrue(wait_for(lambda: len({o[1] for o in self.listener.observations()
                                              if len(o) == 5}) >= 3, 15), "datagrams stopped")
        self.assertEqual(self.stop_agent(agent)[0], 0)
        methods = {r["method"] for r in self.service.requests}
        self.assertEqual(methods, {"GET"}, [(r["method"], r["path"]) for r in self.service.requests])

    def test_configuration_download_failure(self):
        self.service.config_status = 500
        p = subprocess.run(self.args("--log-type=stderr"), env=self.env(), capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 7, p.stderr[-2000:])
        self.assertIn("failed to get config from the API:", p.stderr)


if __name__ == "__main__":
    unittest.main()
