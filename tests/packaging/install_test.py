"""The installation as a package builder runs it, into a staging DESTDIR: the agent in sbin,
the tools in bin, the manual pages, the sample configuration; and the FreeBSD service files
are valid sh(1) and newsyslog(8) input."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.environ.get("HUX_BINARY_DIR", os.path.join(ROOT, "build"))
PKG = os.path.join(ROOT, "packaging", "freebsd")


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    return p.returncode, p.stdout + p.stderr


def plist_files():
    """The files of the port's pkg-plist, as installed before the ports framework
    compresses the manual pages."""
    out = set()
    for line in open(os.path.join(PKG, "port", "pkg-plist")):
        line = line.strip()
        if not line or line.startswith("@dir"):
            continue
        line = line.removeprefix("@sample ")
        line = line.replace("%%DOCSDIR%%", "share/doc/hux-os-metrics")
        if line.startswith("share/man/"):
            line = line.removesuffix(".gz")
        out.add(line)
    return out


class InstallTest(unittest.TestCase):
    def test_staged_layout(self):
        with tempfile.TemporaryDirectory() as dest:
            rc, out = run(["cmake", "--install", BUILD, "--prefix", "/usr/local"],
                          env=dict(os.environ, DESTDIR=dest))
            self.assertEqual(rc, 0, out)
            root = os.path.join(dest, "usr/local")
            for rel in ["sbin/hux-os-metrics", "bin/hux-aggr-listen", "bin/hux-afd-replay"]:
                path = os.path.join(root, rel)
                self.assertTrue(os.access(path, os.X_OK), rel)
            for rel in ["share/man/man8/hux-os-metrics.8", "share/man/man1/hux-aggr-listen.1",
                        "share/man/man1/hux-afd-replay.1",
                        "etc/pellmoss/hux-os-metrics.conf.sample"]:
                self.assertTrue(os.path.isfile(os.path.join(root, rel)), rel)
            # Nothing lands outside the prefix.
            self.assertEqual(os.listdir(dest), ["usr"])
            # The port's packing list names exactly what the install lays down (the service
            # files and the capture program are installed on FreeBSD only).
            staged = {os.path.relpath(os.path.join(d, f), root)
                      for d, _, files in os.walk(root) for f in files}
            staged |= {"etc/rc.d/hux_os_metrics", "etc/newsyslog.conf.d/hux_os_metrics.conf",
                       "bin/hux-sys-capture"}
            self.assertEqual(plist_files(), staged)

    def test_rc_script_is_valid_sh(self):
        path = os.path.join(PKG, "rc.d", "hux_os_metrics.in")
        rc, out = run(["sh", "-n", path])
        self.assertEqual(rc, 0, out)
        text = open(path).read()
        for needed in [". /etc/rc.subr", 'rcvar="hux_os_metrics_enable"', "load_rc_config",
                       "/usr/sbin/daemon", "-p ${pidfile}", "hux_os_metrics_user",
                       "hux_os_metrics_flags", 'run_rc_command "$1"']:
            self.assertIn(needed, text)

    def test_newsyslog_entry_never_signals(self):
        path = os.path.join(PKG, "newsyslog.conf.d", "hux_os_metrics.conf")
        entries = [l.split() for l in open(path) if l.strip() and not l.startswith("#")]
        self.assertEqual(len(entries), 1)
        log, owner, mode, count, size, when, flags = entries[0]
        self.assertEqual(log, "/var/log/pellmoss/hux-os-metrics.log")
        self.assertRegex(mode, r"^[0-7]{3}$")
        self.assertIn("N", flags)  # SIGHUP stops the agent; it reopens a moved log itself


if __name__ == "__main__":
    unittest.main()
