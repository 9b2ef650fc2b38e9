"""The agent's ways out when what it writes to is stuck: a syslog service that stops reading,
standard error a full pipe nobody reads, a FIFO named as configuration file. Each must still
end the process on time and with its status.
"""

import fcntl
import os
import signal
import socket
import subprocess
import time
import unittest

from e2e_test import AGENT, AgentFixture, wait_for


def full_pipe():
    """A pipe whose buffer is full: a blocking write to it never returns. Returns both ends;
    the reading end is kept open (and never read) so writes block instead of failing."""
    r, w = os.pipe()
    flags = fcntl.fcntl(w, fcntl.F_GETFL)
    fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    fcntl.fcntl(w, fcntl.F_SETFL, flags)
    return r, w


class ExitsTest(AgentFixture):
    def private_dev(self):
        """A command prefix that runs the agent with a /dev of its own (the usual devices,
        and whatever the test puts there, such as a log socket) in a private mount namespace,
        and that directory."""
        dev = os.path.join(self.work, "dev")
        os.makedirs(dev)
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'for n in null zero full random urandom; do '
                '  touch "$0/$n" && mount --bind "/dev/$n" "$0/$n" || exit 97; done; '
                'mount --rbind "$0" /dev && exec "$@"', dev]
        try:
            probe = subprocess.run(wrap + ["sh", "-c", "test -c /dev/null && echo ok"],
                                   capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.skipTest("no private mount namespace: %s" % e)
        if probe.stdout.strip() != "ok":
            self.skipTest("no private mount namespace: %s" % probe.stderr.strip())
        return wrap, dev

    def test_syslog_service_that_stops_reading(self):
        wrap, dev = self.private_dev()
        syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        syslog.bind(os.path.join(dev, "log"))   # /dev/log for the agent; never read
        try:
            agent = subprocess.Popen([*wrap, *self.args("--log-type=syslog", "--log-level=6")],
                                     env=self.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            self.procs.append(agent)
            # It goes on working with its log output stuck...
            self.assertTrue(wait_for(lambda: self.service.find("POST", "/events", "Agent Startup"),
                                     15), "no startup event with syslog not reading")
            self.assertTrue(wait_for(lambda: len({o[1] for o in self.listener.observations()
                                                  if len(o) == 5}) >= 2, 15), "no datagrams")
            # ...and stops on time.
            status, took = self.stop_agent(agent)
            self.assertEqual(status, 0)
            self.assertLess(took, 5.8)
            self.assertIsNotNone(self.service.find("POST", "/events",
                                                   "stopped: signal received (terminated)"))
            syslog.setblocking(False)
            first = syslog.recv(4096).decode()
            self.assertRegex(first, r"^<6>hux-os-metrics\[%d\]: \[" % agent.pid)
        finally:
            syslog.close()

    def test_fatal_exits_with_stderr_a_full_pipe(self):
        base = self.args("--log-type=stderr")
        no_token = [a for a in base if not a.startswith("--api-token")]
        no_host = [a for a in base if not a.startswith("--host-id")]
        cases = [
            ("missing host", no_host, 1),
            ("bad log-type", base + ["--log-type=Stderr"], 1),
            ("bad tags mode", base + ["--tags-sync-mode=Merge"], 1),
            ("missing token", no_token, 3),
        ]
        for name, argv, want in cases:
            with self.subTest(name):
                r, w = full_pipe()
                try:
                    t0 = time.monotonic()
                    p = subprocess.Popen(argv, env=self.env(), stdout=subprocess.DEVNULL, stderr=w)
                    os.close(w)
                    try:
                        status = p.wait(15)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
                        self.fail("still running 15 s after a fatal line to a full pipe")
                    self.assertEqual(status, want)
                    self.assertLess(time.monotonic() - t0, 10)
                finally:
                    os.close(r)

    def test_fifo_named_as_configuration_file(self):
        fifo = os.path.join(self.work, "fifo.conf")
        os.mkfifo(fifo)
        for argv in ([AGENT, "--version", "--config-file=" + fifo],
                     [AGENT, "--help", "--config-file=" + fifo]):
            with self.subTest(argv[1]):
                try:
                    p = subprocess.run(argv, env=self.env(), capture_output=True, text=True,
                                       timeout=15)
                except subprocess.TimeoutExpired:
                    self.fail("start-up waits on a FIFO named as configuration file")
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        # The agent itself starts, the FIFO skipped as a file that cannot be read.
        agent = self.start("--log-type=stderr", "--config-file=" + fifo)
        self.assertTrue(wait_for(lambda: self.service.find("POST", "/events", "Agent Startup"), 15))
        self.assertEqual(self.stop_agent(agent, signal.SIGTERM)[0], 0)


if __name__ == "__main__":
    unittest.main()
