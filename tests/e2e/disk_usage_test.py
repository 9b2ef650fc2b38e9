"""File system space end to end: the agent in a private mount namespace with small tmpfs
file systems filled past the disk-full thresholds, and one FUSE file system whose server
is stopped, so that its statfs hangs; the root file system read beside them and compared
with df(1).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from e2e_test import AgentFixture, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def scrub(component):
    """The agent's rule for a name component: lower case, runs of anything else one '_'."""
    out = ""
    for ch in component:
        if "a" <= ch.lower() <= "z" or "0" <= ch <= "9" or ch == "?":
            out += ch.lower()
        elif out and out[-1] != "_":
            out += "_"
    return out or "_"


def root_device_name():
    """The <filesystem> of the root mount: its source without /dev/, scrubbed."""
    source = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == "/":
                source = fields[fields.index("-") + 2]
    return scrub(source[5:] if source.startswith("/dev/") else source)


class DiskUsageTest(AgentFixture):
    def namespaced(self, setup):
        """A command prefix that runs the agent in a private mount namespace after `setup`
        (shell commands); skips the test where no such namespace can be had."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare(1) for a private mount namespace")
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               capture_output=True, text=True, timeout=20)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace: %s" % probe.stderr.strip())
        return ["unshare", "-m", "--propagation", "private", "sh", "-ec",
                setup + '\nexec "$@"', "sh"]

    def tmpfs(self, name, fill_kib):
        """Shell commands: a 1 MiB tmpfs of source `name` with `fill_kib` KiB written."""
        point = os.path.join(self.work, name)
        os.mkdir(point)
        return ('mount -t tmpfs -o size=1m %s %s\n'
                'dd if=/dev/zero of=%s/fill bs=1k count=%d 2>/dev/null\n'
                % (name, point, point, fill_kib))

    def points(self, name):
        return [float(o[3]) for o in self.listener.observations()
                if len(o) == 5 and o[2] == name]

    def events(self):
        out = []
        for r in list(self.service.requests):
            if r["method"] == "POST" and r["path"].split("?")[0].endswith("/events"):
                body = json.loads(r["body"])
                out.extend(body if isinstance(body, list) else [body])
        return out

    def test_full_file_systems_raise_events_and_the_root_agrees_with_df(self):
        # 1 MiB of 4 KiB pages: 1000 KiB written leaves 6 pages (2.3 %) free, 940 KiB
        # leaves 21 (8.2 %): below the critical and the warning threshold.
        setup = (self.tmpfs("hux_crit", 1000) + self.tmpfs("hux_warn", 940)
                 + self.tmpfs("hux_excl", 1000))
        agent = self.start("--disk-usage-types=tmpfs",
                           "--disk-usage-exclude=" + os.path.join(self.work, "hux_excl"),
                           "--duplicate-event-delay=5s", wrap=self.namespaced(setup))

        def reissued():
            crit = [e for e in self.events() if e.get("metric") == "os.disk.hux_crit.percent_free"]
            return len(crit) >= 2 and crit
        crit = wait_for(reissued, 40)
        self.assertTrue(crit, "no second critical event: %s" % self.events())
        for e in crit:
            self.assertEqual(e["type"], "Disk Device Full")
            self.assertEqual(e["level"], "crit")
            self.assertEqual(e["host"], 4242)
            self.assertRegex(e["message"], r"^2\.\d percent space remaining$")
        # The re-issue comes with the first reading at least 5 s after the first event.
        self.assertGreaterEqual(crit[1]["start"] - crit[0]["start"], 5)
        warn = [e for e in self.events() if e.get("metric") == "os.disk.hux_warn.percent_free"]
        self.assertTrue(warn, self.events())
        self.assertEqual(warn[0]["type"], "Disk Device Almost Full")
        self.assertEqual(warn[0]["level"], "warn")
        self.assertRegex(warn[0]["message"], r"^8\.\d percent space remaining$")
        self.assertFalse([e for e in self.events() if "hux_excl" in e.get("metric", "")])
        self.assertFalse(self.points("os.disk.hux_excl.percent_free"))

        # The figures reach the aggregator too, the root file system's among them.
        self.assertLess(self.points("os.disk.hux_crit.percent_free")[-1], 5)
        self.assertEqual(self.points("os.disk.hux_crit.fs_bytes_total")[-1], 1 << 20)
        # The root file system against df(1) taken right before and right after a fresh
        # reading, as the space moves while other work writes.
        root = "os.disk.%s.percent_free" % root_device_name()
        seen = len(self.points(root))
        self.assertGreater(seen, 0, "no %s" % root)

        def capacity():
            df = subprocess.run(["df", "-P", "/"], capture_output=True, text=True, check=True)
            return int(df.stdout.splitlines()[1].split()[4].rstrip("%"))
        before = capacity()
        self.assertTrue(wait_for(lambda: len(self.points(root)) > seen, 15), "no new reading")
        after = capacity()
        got = self.points(root)[-1]
        # df rounds the used share up: its complement lies within one step below the share.
        self.assertGreaterEqual(got, 100 - max(before, after) - 1)
        self.assertLessEqual(got, 100 - min(before, after) + 1)

        status, _ = self.stop_agent(agent)
        self.assertEqual(status, 0)

    def test_a_hung_mount_leaves_the_ticker_and_the_other_file_systems_alone(self):
        point = os.path.join(self.work, "fuse")
        os.mkdir(point)
        ready = os.path.join(self.work, "fuse.pid")
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        # The server's output goes nowhere: holding the agent's pipes open, it would keep a
        # reader of them waiting after the agent is gone.
        setup = ('%s %s %s %s </dev/null >/dev/null 2>&1 &\n'
                 'i=0; while [ ! -e %s ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n'
                 % (sys.executable, os.path.join(HERE, "tiny_fuse.py"), point, ready, ready))
        agent = self.start("--disk-usage-types=fuse", wrap=self.namespaced(setup))
        self.assertTrue(wait_for(lambda: os.path.exists(ready), 15), "the FUSE server did not mount")
        with open(ready) as f:
            server = int(f.read())
        try:
            self.assertTrue(wait_for(lambda: self.points("os.disk.huxfuse.percent_free"), 20),
                            "the FUSE file system was never read")
            self.assertEqual(self.points("os.disk.huxfuse.percent_free")[-1], 100 * 500 / 900)
            self.signal_server(server, signal.SIGSTOP)
            stopped = time.monotonic()
            fuse_seen = len(self.points("os.disk.huxfuse.percent_free"))
            root = "os.disk.%s.percent_free" % root_device_name()
            before = len(self.points(root))
            # Three more readings of the others, while every statfs on the FUSE mount hangs.
            self.assertTrue(wait_for(lambda: len(self.points(root)) >= before + 3, 45),
                            "the other file systems stopped being read")
            # No reading of the hung one since (one may have been on its way at the stop).
            self.assertLessEqual(len(self.points("os.disk.huxfuse.percent_free")), fuse_seen + 1)
            # The ticker went on: a CPU sample for every second since the stop.
            seconds = sorted({int(o[1]) for o in self.listener.observations()
                              if len(o) == 5 and o[2] == "os.cpu.util_pml"})
            since = [s for s in seconds if s >= int(time.time() - (time.monotonic() - stopped)) + 1]
            self.assertGreaterEqual(len(since), 25)
            self.assertEqual(since, list(range(since[0], since[0] + len(since))),
                             "seconds missing from the CPU samples")
            status, took = self.stop_agent(agent)
            self.assertEqual(status, 0)
            self.assertLess(took, 5.5)
            log = self.log_text()
            hung = [l for l in log.splitlines() if "statfs/hung:" in l]
            self.assertEqual(len(hung), 1, log[-3000:])
            self.assertIn("%s (fuse.huxfuse): no answer within 1s" % point, hung[0])
        finally:
            self.signal_server(server, signal.SIGKILL)
            self.signal_server(server, signal.SIGCONT)

    def signal_server(self, pid, sig):
        """Signals the FUSE server if that process is still ours (its command line names
        tiny_fuse.py), checked right before."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"tiny_fuse.py" not in f.read():
                    return
            os.kill(pid, sig)
        except (FileNotFoundError, ProcessLookupError):
            pass

    def start(self, *extra, wrap=()):
        p = subprocess.Popen([*wrap, *self.args(*extra)], env=self.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p


if __name__ == "__main__":
    unittest.main()
