"""End-to-end tests of hux-metrics-bridge with real peers: the agent sends to the bridge,
a real Prometheus scrapes the bridge every second (and promtool lints its page), and a
real VictoriaMetrics takes the bridge's remote write. Everything runs on loopback; the
agent runs dry (no API writes, no configuration download) with the cloud endpoints on a
closed local port and a private HOME.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from peers import missing_peer

BIN = os.environ.get("HUX_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
AGENT = os.path.join(BIN, "hux-os-metrics")
BRIDGE = os.path.join(BIN, "hux-metrics-bridge")
HOST_ID = 4343
CPU_STATES = ["user", "nice", "sys", "intr", "idle"]


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(fn, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            v = fn()
            if v:
                return v
        except OSError:
            pass
        time.sleep(0.5)
    return None


def proc_cpu_seconds():
    """The CPU time of all CPUs from /proc/stat, as the agent counts it (steal left out)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:8]]
    return sum(fields) / os.sysconf("SC_CLK_TCK"), time.monotonic()


class BridgeFixture(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hux-bridge-e2e-")
        for d in ("home", "log", "lock", "run"):
            os.makedirs(os.path.join(self.work, d))
        self.procs = []
        self.logs = []
        self.udp = free_port(socket.SOCK_DGRAM)
        self.http = free_port()

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def need(self, package, *programs):
        for p in programs:
            if not shutil.which(p):
                missing_peer(package, "%s is not on PATH" % p)

    def spawn(self, args, name, env=None):
        log = open(os.path.join(self.work, name + ".log"), "w")
        self.logs.append(log)
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
        self.procs.append(p)
        return p

    def start_bridge(self, *extra):
        p = self.spawn([BRIDGE, "--listen-udp=127.0.0.1:%d" % self.udp,
                        "--listen-http=127.0.0.1:%d" % self.http, *extra], "bridge")
        self.assertTrue(wait_for(lambda: get(self.metrics_url()), 10), "bridge not serving")
        return p

    def start_agent(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HUX_")}
        env.update({"HOME": os.path.join(self.work, "home"),
                    "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9/",
                    "AWS_ENDPOINT_URL": "http://127.0.0.1:9/", "GCE_METADATA_HOST": "127.0.0.1:9"})
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                  "GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "MONITORING_EMULATOR_HOST"):
            env.pop(k, None)
        return self.spawn([AGENT, "--api-token=e2e", "--host-id=%d" % HOST_ID, "--dry-run",
                           "--fetch-config=false", "--api-uri=https://127.0.0.1:9/api",
                           "--enable-cloudwatch=false", "--log-type=stderr",
                           "--aggr-uri=127.0.0.1:%d" % self.udp,
                           "--log-dir=" + os.path.join(self.work, "log"),
                           "--lock-dir=" + os.path.join(self.work, "lock"),
                           "--run-dir=" + os.path.join(self.work, "run")], "agent", env)

    def metrics_url(self):
        return "http://127.0.0.1:%d/metrics" % self.http

    def query(self, base, promql):
        url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        answer = json.loads(get(url))
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]["result"]

    def check_host_series(self, base):
        """The host's CPU, disk and network series, read back from the store."""
        sel = '{host_id="%d"}' % HOST_ID
        cpu = wait_for(lambda: self.query(base, "hux_os_cpu_idle_seconds_total" + sel), 40)
        self.assertTrue(cpu, "no CPU series in the store")
        disks = wait_for(lambda: self.query(base, "hux_os_disk_read_bytes_total" + sel), 20)
        self.assertTrue(disks, "no disk series")
        self.assertTrue(all(s["metric"].get("device") for s in disks), disks)
        nets = wait_for(lambda: self.query(base, "hux_os_net_good_octets_recvd_total" + sel), 20)
        self.assertTrue(nets, "no network series")
        # The agent names interfaces FreeBSD's way (driver and unit: eth0 becomes eth_0).
        bare = lambda n: re.sub("[^a-z0-9]", "", n.lower())
        interfaces = {bare(i) for i in os.listdir("/sys/class/net")}
        for s in nets:
            self.assertIn(bare(s["metric"]["device"]), interfaces)

    def check_cpu_rate(self, base, window):
        """All CPUs' time grows by the number of CPUs per second: the store's rate of the
        sum of the states agrees with /proc/stat's over the same time."""
        time.sleep(window + 2)
        t0 = proc_cpu_seconds()
        time.sleep(window)
        t1 = proc_cpu_seconds()
        want = (t1[0] - t0[0]) / (t1[1] - t0[1])
        expr = "+".join('sum(rate(hux_os_cpu_%s_seconds_total{host_id="%d"}[%ds]))'
                        % (s, HOST_ID, window) for s in CPU_STATES)
        got = self.query(base, expr)
        self.assertTrue(got, expr)
        rate = float(got[0]["value"][1])
        self.assertAlmostEqual(rate, want, delta=0.15 * want,
                               msg="store's CPU rate %.3f, /proc's %.3f" % (rate, want))


class PrometheusTest(BridgeFixture):
    def test_prometheus_scrapes_the_hosts_series(self):
        self.need("prometheus", "prometheus", "promtool")
        self.start_bridge()
        self.start_agent()
        # Another sender on the host, with a program name that is not UTF-8 (names are bytes
        # to the kernel): neither the linter nor Prometheus may refuse the page over it.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"%d os.ps.caf\xe9.count 1 g\n" % HOST_ID, ("127.0.0.1", self.udp))
        port = free_port()
        conf = os.path.join(self.work, "prometheus.yml")
        with open(conf, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: hux\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % self.http)
        self.spawn(["prometheus", "--config.file=" + conf,
                    "--storage.tsdb.path=" + os.path.join(self.work, "tsdb"),
                    "--web.listen-address=127.0.0.1:%d" % port], "prometheus")
        base = "http://127.0.0.1:%d" % port
        self.assertTrue(wait_for(lambda: get(base + "/-/ready"), 30), "prometheus not ready")

        # The page passes the exposition format's own linter, in both formats Prometheus
        # may ask for.
        page = wait_for(lambda: (lambda t: t if "hux_os_disk_read_bytes_total" in t else None)(
            get(self.metrics_url())), 20)
        self.assertTrue(page, "the agent's series never reached the bridge")
        lint = subprocess.run(["promtool", "check", "metrics"], input=page, text=True,
                              capture_output=True)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))

        self.check_host_series(base)
        up = self.query(base, 'up{job="hux"}')
        self.assertEqual(up[0]["value"][1], "1")
        self.assertTrue(self.query(base, 'hux_os_ps_count_processes{program="caf\\\\xe9"}'),
                        "the series of a program whose name is not UTF-8 is not in Prometheus")
        # Scraped in OpenMetrics (Prometheus asks for it first) without a failed scrape.
        self.assertEqual(self.query(base, 'scrape_samples_scraped{job="hux"} > 100')[0]
                         ["metric"]["job"], "hux")
        self.check_cpu_rate(base, 10)


class VictoriaMetricsTest(BridgeFixture):
    def test_remote_write_lands_in_victoria_metrics(self):
        self.need("victoria-metrics", "victoria-metrics")
        port = free_port()
        self.spawn(["victoria-metrics", "-httpListenAddr=127.0.0.1:%d" % port,
                    "-storageDataPath=" + os.path.join(self.work, "vm"),
                    "-search.latencyOffset=1s", "-loggerLevel=ERROR"], "victoria-metrics")
        base = "http://127.0.0.1:%d" % port
        self.assertTrue(wait_for(lambda: get(base + "/health"), 30), "victoria-metrics not up")
        self.start_bridge("--remote-write-url=%s/api/v1/write" % base,
                          "--remote-write-interval=500ms")
        self.start_agent()
        self.check_host_series(base)
        self.check_cpu_rate(base, 10)
        page = get(self.metrics_url())
        self.assertIn('hux_metrics_bridge_remote_write_dropped_points_total{reason="queue_full"} 0',
                      page)
        self.assertIn('hux_metrics_bridge_remote_write_dropped_points_total{reason="rejected"} 0',
                      page)
        self.assertNotIn("hux_metrics_bridge_remote_write_sent_points_total 0\n", page)


if __name__ == "__main__":
    unittest.main()
