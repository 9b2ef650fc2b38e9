"""The agent against peers that refuse it: an HTTP proxy answering 407, 502 or tinyproxy's own
refusal, and names that do not resolve (the resolver pointed at a closed loopback port in a
private mount namespace, so no query leaves the machine).
"""

import os
import socket
import subprocess
import threading
import time
import unittest

from e2e_test import AgentFixture, free_tcp_port, start_daemon, wait_for
from peers import missing_peer


class RefusingProxy:
    """An HTTP proxy that answers every request, CONNECT included, with one status."""

    def __init__(self, status, reason, headers=""):
        self.answer = ("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n"
                       % (status, reason, headers)).encode()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                self.seen.append(head.split(b"\r\n")[0].decode(errors="replace"))
                conn.sendall(self.answer)

    def close(self):
        self.sock.close()


class FaultsTest(AgentFixture):
    def run_agent(self, *extra, timeout=60, wrap=()):
        t0 = time.monotonic()
        p = subprocess.run([*wrap, *self.args("--log-type=stderr", *extra)], env=self.env(),
                           capture_output=True, text=True, timeout=timeout)
        return p, time.monotonic() - t0

    def test_proxy_refusals_fail_the_configuration_download(self):
        proxies = [("407", RefusingProxy(407, "Proxy Authentication Required",
                                         'Proxy-Authenticate: Basic realm="hux"\r\n')),
                   ("502", RefusingProxy(502, "Bad Gateway"))]
        try:
            for status, proxy in proxies:
                with self.subTest(status):
                    p, took = self.run_agent("--proxy-uri=http://hux:pw@127.0.0.1:%d" % proxy.port)
                    self.assertEqual(p.returncode, 7, p.stderr[-2000:])
                    self.assertIn("failed to get config from the API:", p.stderr)
                    self.assertIn(status, p.stderr)
                    self.assertTrue(proxy.seen and proxy.seen[0].startswith("CONNECT 127.0.0.1:"),
                                    proxy.seen)
                    self.assertLess(took, 20)
        finally:
            for _, proxy in proxies:
                proxy.close()
        self.assertEqual(self.service.requests, [])

    def test_tinyproxy_that_cannot_reach_the_service(self):
        port = free_tcp_port()
        conf = os.path.join(self.work, "tinyproxy.conf")
        closed = free_tcp_port()
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nConnectPort %d\n"
                    "LogLevel Critical\n" % (port, closed))
        proxy = start_daemon(["tinyproxy", "-d", "-c", conf], port)
        if proxy is None:
            missing_peer("tinyproxy", "tinyproxy cannot be started")
        try:
            p, took = self.run_agent("--proxy-uri=http://127.0.0.1:%d" % port,
                                     "--api-uri=https://127.0.0.1:%d/api" % closed)
        finally:
            proxy.kill()
            proxy.wait()
        self.assertEqual(p.returncode, 7, p.stderr[-2000:])
        self.assertIn("proxy refused CONNECT: 500 Unable to connect", p.stderr)
        self.assertLess(took, 20)

    def isolated_resolver(self):
        """A command prefix that runs the agent with the resolver at a closed loopback port."""
        conf = os.path.join(self.work, "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf]
        try:
            probe = subprocess.run(wrap + ["getent", "hosts", "hux-probe.invalid"],
                                   capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.skipTest("no private mount namespace: %s" % e)
        if probe.returncode != 2:   # 2: the name was not found
            self.skipTest("no private mount namespace: %s" % probe.stderr.strip())
        return wrap

    def silent_resolver(self):
        """A command prefix that runs the agent with a name server on loopback that takes
        every query and never answers, and the socket it listens on (closed by the caller)."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind(("127.0.0.2", 53))
        except OSError as e:
            sock.close()
            self.skipTest("cannot listen on 127.0.0.2:53: %s" % e)
        conf = os.path.join(self.work, "resolv-silent.conf")
        with open(conf, "w") as f:
            f.write("nameserver 127.0.0.2\noptions timeout:30 attempts:1\n")
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf]
        try:
            probe = subprocess.run(wrap + ["cat", "/etc/resolv.conf"], capture_output=True,
                                   text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired) as e:
            sock.close()
            self.skipTest("no private mount namespace: %s" % e)
        if probe.returncode != 0 or "127.0.0.2" not in probe.stdout:
            sock.close()
            self.skipTest("no private mount namespace: %s" % probe.stderr.strip())
        return wrap, sock

    def test_aggregator_name_on_a_silent_name_server(self):
        # The name server never answers (the resolver would wait 30 s per query): the lookup
        # gets the address budget of 4 s, and the next address of the list is used.
        wrap, dns = self.silent_resolver()
        try:
            t0 = time.monotonic()
            agent = subprocess.Popen(
                [*wrap, *self.args("--log-type=stderr", "--aggr-uri=hux-aggr.silent.test:8034,"
                                   "127.0.0.1:%d" % self.listener.port)],
                env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.procs.append(agent)
            self.assertTrue(wait_for(lambda: self.listener.observations(), 20), "no datagrams")
            self.assertLess(time.monotonic() - t0, 15)
            agent.terminate()
            self.assertEqual(agent.wait(10), 0)
            err = agent.stderr.read()
            self.assertIn("Ignoring aggregator URI hux-aggr.silent.test:8034: lookup udp "
                          "hux-aggr.silent.test:8034: i/o timeout", err)
            self.assertIn("exiting on terminated [event:sent] [extra:clean]", err)
        finally:
            dns.close()

    def test_names_that_do_not_resolve(self):
        wrap = self.isolated_resolver()
        cases = [("service", ["--api-uri=https://hux-api.invalid/api"], "hux-api.invalid"),
                 ("proxy", ["--proxy-uri=http://hux-proxy.invalid:3128"], "hux-proxy.invalid")]
        for name, extra, host in cases:
            with self.subTest(name):
                p, took = self.run_agent(*extra, wrap=wrap)
                self.assertEqual(p.returncode, 7, p.stderr[-2000:])
                self.assertIn("failed to get config from the API:", p.stderr)
                self.assertIn(host, p.stderr)
                self.assertLess(took, 20)
        # An aggregator address that does not resolve is given up after its 4 s; the next
        # one of the list is used.
        agent = subprocess.Popen(
            [*wrap, *self.args("--log-type=stderr", "--aggr-uri=hux-aggr.invalid:8034,"
                               "127.0.0.1:%d" % self.listener.port)],
            env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(agent)
        self.assertTrue(wait_for(lambda: self.listener.observations(), 30), "no datagrams")
        agent.terminate()
        self.assertEqual(agent.wait(10), 0)
        self.assertIn("Ignoring aggregator URI hux-aggr.invalid:8034:", agent.stderr.read())


if __name__ == "__main__":
    unittest.main()
