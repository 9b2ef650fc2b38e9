"""The operator tools as a person at a terminal runs them: hux-aggr-listen --top driven by
keys through a pseudo-terminal, every tool answering --version, and hux-afd-replay's exit
statuses as its manual page gives them."""

import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("HUX_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
TOOLS = ["hux-aggr-listen", "hux-afd-replay", "hux-sys-replay"]


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Terminal:
    """A program on the slave side of a pseudo-terminal; the test types on the master."""

    def __init__(self, argv):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.screen = b""

    def type(self, keys):
        os.write(self.master, keys)

    def wait_for(self, text, timeout=5.0, after=0):
        """Reads the screen until `text` shows up past offset `after`; the offset past it."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.screen.find(text, after)
            if at >= 0:
                return at + len(text)
            left = deadline - time.monotonic()
            if left <= 0:
                return -1
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:  # the program ended and closed the terminal
                    return -1

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        os.close(self.master)


class TopKeysTest(unittest.TestCase):
    def test_every_key_is_read_not_only_the_first(self):
        term = Terminal([os.path.join(BIN, "hux-aggr-listen"), "--top",
                         "127.0.0.1:%d" % free_udp_port()])
        try:
            at = term.wait_for(b"sort: rate")
            self.assertGreater(at, 0, term.screen[-2000:])
            # Each key after a pause, so that every read finds the terminal empty first.
            for key, shows in [(b"n", b"sort: name"), (b"r", b"sort: rate"),
                               (b"/", b"filter: _"), (b"cpu\r", b"matching /cpu/")]:
                time.sleep(0.3)
                term.type(key)
                at = term.wait_for(shows, after=at)
                self.assertGreater(at, 0, (key, term.screen[-2000:]))
            time.sleep(0.3)
            term.type(b"q")
            self.assertEqual(term.proc.wait(5), 0)
        finally:
            term.close()


class VersionTest(unittest.TestCase):
    def test_every_tool_answers_version(self):
        for tool in TOOLS + ["hux-os-metrics"]:
            with self.subTest(tool):
                with tempfile.TemporaryDirectory() as home:
                    p = subprocess.run([os.path.join(BIN, tool), "--version"],
                                       capture_output=True, text=True, timeout=30,
                                       env={"PATH": os.environ.get("PATH", ""), "HOME": home})
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, "%s version 1.8.447\n" % tool)


class AfdReplayStatusTest(unittest.TestCase):
    def test_exit_statuses_follow_the_manual(self):
        stall = os.path.join(ROOT, "tests/fixtures/afd/disk_stall.csv")
        replay = os.path.join(BIN, "hux-afd-replay")
        cases = [
            ("a series read to its end", [stall], 0),
            ("unknown detector", ["--detector=foo", stall], 2),
            ("unknown detector in a list", ["--detector=stall:disk,nope", stall], 2),
            ("unknown option", ["--bogus", stall], 2),
            ("missing file", ["/nonexistent/series.csv"], 1),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                p = subprocess.run([replay, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, status, p.stderr)
        p = subprocess.run([replay, "--detector=foo", stall], capture_output=True, text=True)
        self.assertIn('afd: unknown detector "foo"', p.stderr)


if __name__ == "__main__":
    unittest.main()
