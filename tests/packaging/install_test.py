"""The installation as a package builder runs it, into a staging DESTDIR: the agent in sbin,
the tools in bin, a manual page for each, the sample configuration; the FreeBSD port
skeleton read as a port reviewer reads it (the Porter's Handbook's and portlint's rules
that can be checked without the ports tree); and the rc.d script run with stand-ins for
rc.subr(8) and daemon(8), so that a first start-up failure is seen where the operator
looks for it."""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.environ.get("HUX_BINARY_DIR", os.path.join(ROOT, "build"))
PORT = os.path.join(ROOT, "packaging", "freebsd", "port")
RC_SCRIPT = os.path.join(PORT, "files", "hux_os_metrics.in")
FAKE_DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_daemon.py")


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    return p.returncode, p.stdout + p.stderr


def plist_files():
    """The files of the port's pkg-plist, as installed before the ports framework
    compresses the manual pages."""
    out = set()
    for line in open(os.path.join(PORT, "pkg-plist")):
        line = line.strip()
        if not line or line.startswith("@dir") or line.startswith("@comment"):
            continue
        line = line.removeprefix("@sample ")
        line = line.replace("%%PORTDOCS%%", "")
        line = line.replace("%%DOCSDIR%%", "share/doc/hux-os-metrics")
        if line.startswith("share/man/"):
            line = line.removesuffix(".gz")
        out.add(line)
    return out


def makefile_variables():
    """name -> value of the port's Makefile assignments (continuation lines joined), in
    the order they appear."""
    text = open(os.path.join(PORT, "Makefile")).read().replace("\\\n", " ")
    out = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Z_][A-Z0-9_]*)([+?:]?=)\s*(.*)$", line)
        if m:
            out[m.group(1)] = m.group(3).split("#")[0].strip() if m.group(1) != "MASTER_SITES" \
                else m.group(3)
    return out


def rc_services():
    return sorted(f[:-3] for f in os.listdir(os.path.join(PORT, "files"))
                  if f.endswith(".in") and f != "pkg-message.in")


class InstallTest(unittest.TestCase):
    def test_staged_layout(self):
        with tempfile.TemporaryDirectory() as dest:
            rc, out = run(["cmake", "--install", BUILD, "--prefix", "/usr/local"],
                          env=dict(os.environ, DESTDIR=dest))
            self.assertEqual(rc, 0, out)
            root = os.path.join(dest, "usr/local")
            # Nothing lands outside the prefix.
            self.assertEqual(os.listdir(dest), ["usr"])
            staged = {os.path.relpath(os.path.join(d, f), root)
                      for d, _, files in os.walk(root) for f in files}
            # The port's packing list names exactly what the install lays down (the port
            # installs its rc.d scripts itself, USE_RC_SUBR, and lists them nowhere).
            # The capture program is built and installed on FreeBSD only.
            self.assertNotIn("bin/hux-sys-capture", staged)
            self.assertEqual(plist_files(), staged | {"bin/hux-sys-capture"})
            # Every program installed has a manual page, in its section.
            programs = sorted(p for p in staged if p.startswith(("bin/", "sbin/")))
            self.assertIn("sbin/hux-os-metrics", programs)
            for prog in programs:
                with self.subTest(prog):
                    self.assertTrue(os.access(os.path.join(root, prog), os.X_OK))
                    name = os.path.basename(prog)
                    section = "8" if prog.startswith("sbin/") else "1"
                    self.assertIn("share/man/man%s/%s.%s" % (section, name, section), staged)


class PortSkeletonTest(unittest.TestCase):
    """What a port reviewer checks, by the Porter's Handbook and portlint's rules."""

    def test_makefile(self):
        v = makefile_variables()
        # One version: the port's, the build's and the one the programs print.
        self.assertEqual(v["DISTVERSION"], self.project_version())
        with open(os.path.join(ROOT, "src/version/version.h")) as f:
            self.assertIn('kVersion = "%s";' % self.project_version(), f.read())
        uses = v["USES"].split()
        for needed in ("cmake", "compiler:c++20-lang", "ssl"):
            self.assertIn(needed, uses)
        self.assertIn("ONLY_FOR_ARCHS_REASON", v)
        self.assertEqual(v["USE_RC_SUBR"].split(), rc_services())
        self.assertIn("HUX_INSTALL_SERVICE", v["CMAKE_OFF"].split())
        # Test dependencies and the tests only with the TEST option, which make test runs.
        self.assertNotIn("TEST_DEPENDS", v)
        self.assertIn("TEST", v["OPTIONS_DEFINE"].split())
        self.assertEqual(v["TEST_CMAKE_BOOL"], "HUX_BUILD_TESTS")
        self.assertNotIn("googletest", v["BUILD_DEPENDS"] + v["LIB_DEPENDS"])
        self.assertIn("googletest", v["TEST_BUILD_DEPENDS"])
        text = open(os.path.join(PORT, "Makefile")).read()
        self.assertIn("\ndo-test-TEST-on:\n", text)
        # The licence texts of the --license notice come from the port's build, one per
        # library the notice knows.
        self.assertIn("-DHUX_LICENSE_DIR=${WRKDIR}/licenses", v["CMAKE_ARGS"])
        for key in ("boost", "nlohmann-json", "pugixml"):
            self.assertIn("%s:" % key, v["HUX_LICENSE_PKGS"])
        for key in ("openssl", "zlib"):
            self.assertIn("${WRKDIR}/licenses/%s.txt" % key, text)
        self.assertIn("-DHUX_EXPECTED_VERSION=${DISTVERSION}", v["CMAKE_ARGS"])
        self.assertEqual(v["SUB_FILES"], "pkg-message")

    def test_a_package_of_another_version_fails_to_configure(self):
        with tempfile.TemporaryDirectory() as build:
            rc, out = run(["cmake", "-S", ROOT, "-B", build, "-DHUX_EXPECTED_VERSION=0.0.1"])
        self.assertNotEqual(rc, 0)
        self.assertIn("this source is version %s, the package expects 0.0.1"
                      % self.project_version(), out)

    def test_makefile_form(self):
        # portlint: a tab after the "=" of an assignment, tabs to indent commands, no
        # trailing blanks; the Handbook's order of the first blocks.
        lines = open(os.path.join(PORT, "Makefile")).read().splitlines()
        for n, line in enumerate(lines, 1):
            with self.subTest(line=n):
                self.assertEqual(line, line.rstrip(), "trailing white space")
                m = re.match(r"^[A-Z_][A-Z0-9_]*[+?:]?=(.)", line)
                if m:
                    self.assertEqual(m.group(1), "\t", "use a tab after the =")
        order = ["PORTNAME", "DISTVERSION", "CATEGORIES", "MASTER_SITES", "MAINTAINER",
                 "COMMENT", "WWW", "LICENSE", "ONLY_FOR_ARCHS", "BUILD_DEPENDS", "LIB_DEPENDS",
                 "USES", "USE_RC_SUBR", "CMAKE_ARGS", "SUB_FILES", "OPTIONS_DEFINE"]
        first = {}
        for n, line in enumerate(lines):
            m = re.match(r"^([A-Z_][A-Z0-9_]*)[+?:]?=", line)
            if m and m.group(1) not in first:
                first[m.group(1)] = n
        self.assertEqual([name for name in sorted(order, key=lambda k: first[k])], order)
        self.assertEqual(lines[-1], ".include <bsd.port.mk>")

    def test_packing_list_and_message(self):
        plist = open(os.path.join(PORT, "pkg-plist")).read().splitlines()
        for line in plist:
            self.assertFalse(line.startswith("etc/rc.d/"), "USE_RC_SUBR lists the scripts")
            self.assertNotIn("pkg-message", line)
            if "%%DOCSDIR%%" in line:
                self.assertTrue(line.startswith("%%PORTDOCS%%"), line)
        message = open(os.path.join(PORT, "files", "pkg-message.in")).read()
        self.assertTrue(message.startswith("[\n{ type: install"), "UCL, shown on install only")
        for needed in ("install -m 0600", "sysrc hux_os_metrics_enable=YES",
                       "service hux_os_metrics start", "/var/log/messages",
                       "/var/log/pellmoss/hux-os-metrics.log", "--help"):
            self.assertIn(needed, message)
        self.assertNotIn("----", message)  # pkg(8) formats it

    def test_rc_scripts_are_valid_sh(self):
        for service in rc_services():
            with self.subTest(service):
                path = os.path.join(PORT, "files", service + ".in")
                rc, out = run(["sh", "-n", path])
                self.assertEqual(rc, 0, out)
                text = open(path).read()
                for needed in [". /etc/rc.subr", 'name="%s"' % service,
                               'rcvar="%s_enable"' % service, "load_rc_config",
                               "# PROVIDE: %s\n" % service, "# REQUIRE: LOGIN",
                               ': ${%s_enable:="NO"}' % service, 'run_rc_command "$1"']:
                    self.assertIn(needed, text)

    def project_version(self):
        text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
        return re.search(r"project\(hux-os-metrics VERSION (\S+)", text).group(1)


class RcScriptTest(unittest.TestCase):
    """The rc.d script started here: rc.subr(8) reduced to what the script calls, daemon(8)
    replaced by fake_daemon.py, the built agent as the program."""

    RC_SUBR = r"""
load_rc_config() { . "$RC_CONF"; }
run_rc_command() {
	[ "$1" = start ] || { echo "only start here"; return 2; }
	eval "enabled=\${$rcvar}"
	case "$enabled" in [Yy][Ee][Ss]) ;; *) echo "$name is not enabled"; return 1;; esac
	if [ -n "$start_precmd" ]; then $start_precmd || return 1; fi
	echo "Starting ${name}."
	[ "$command" = /usr/sbin/daemon ] || { echo "not daemon(8): $command"; return 2; }
	"$PYTHON" "$FAKE_DAEMON" $rc_flags $command_args
}
"""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        prefix = os.path.join(self.dir, "prefix")
        os.makedirs(os.path.join(prefix, "sbin"))
        os.makedirs(os.path.join(prefix, "etc", "pellmoss"))
        os.symlink(os.path.join(BUILD, "bin", "hux-os-metrics"),
                   os.path.join(prefix, "sbin", "hux-os-metrics"))
        self.config = os.path.join(prefix, "etc", "pellmoss", "hux-os-metrics.conf")
        with open(os.path.join(self.dir, "rc.subr"), "w") as f:
            f.write(self.RC_SUBR)
        with open(RC_SCRIPT) as f:
            script = f.read().replace("%%PREFIX%%", prefix)
        script = script.replace(". /etc/rc.subr", ". %s/rc.subr" % self.dir)
        self.script = os.path.join(self.dir, "hux_os_metrics")
        with open(self.script, "w") as f:
            f.write(script)
        self.syslog = os.path.join(self.dir, "syslog")
        self.rc_conf = os.path.join(self.dir, "rc.conf")
        self.lock = os.path.join(self.dir, "lock")
        self.log = os.path.join(self.dir, "log")
        with open(self.rc_conf, "w") as f:
            f.write('hux_os_metrics_enable="YES"\n'
                    'hux_os_metrics_pidfile="%s/hux_os_metrics.pid"\n'
                    'hux_os_metrics_user="%s"\n'
                    'hux_os_metrics_flags="--lock-dir=%s --log-dir=%s '
                    '--api-uri=https://127.0.0.1:9/api --fetch-config=false"\n'
                    % (self.dir, pwd.getpwuid(os.getuid()).pw_name, self.lock, self.log))

    def tearDown(self):
        self.tmp.cleanup()

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
               "RC_CONF": self.rc_conf, "FAKE_DAEMON": FAKE_DAEMON, "PYTHON": sys.executable,
               "FAKE_SYSLOG": self.syslog, "GCE_METADATA_HOST": "127.0.0.1:9",
               "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9"}
        p = subprocess.run(["sh", self.script, "start"], capture_output=True, text=True,
                           env=env, timeout=60)
        try:
            with open(self.syslog) as f:
                logged = f.read()
        except FileNotFoundError:
            logged = ""
        return p, logged

    def test_first_failures_reach_syslog(self):
        unreadable = os.path.join(self.dir, "gone.conf")
        cases = [
            ("no token", lambda: None, "api-token flag required."),
            ("no host id", lambda: self.write_config('{"api-token": "t"}'),
             "host-id flag required."),
            ("a configuration file that is not JSON", lambda: self.write_config("{"),
             "%s: unexpected end of JSON input" % self.config),
            # A configuration file that cannot be opened stops the agent with its reason
            # instead of being skipped without a word.
            ("a configuration file that cannot be read",
             lambda: os.symlink(unreadable, self.config),
             "open %s: no such file or directory" % self.config),
        ]
        for name, prepare, want in cases:
            with self.subTest(name):
                for path in (self.config, self.syslog):
                    if os.path.lexists(path):
                        os.unlink(path)
                prepare()
                p, logged = self.start()
                self.assertIn("Starting hux_os_metrics.", p.stdout)
                self.assertIn("daemon.notice hux-os-metrics: ", logged, p.stdout + p.stderr)
                self.assertIn(want, logged)

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)


class ReleaseArchiveTest(unittest.TestCase):
    def test_build_version_names_the_archived_commit(self):
        if not os.path.exists(os.path.join(ROOT, ".git")) or not shutil.which("git"):
            self.skipTest("not a git checkout")
        rc, head = run(["git", "-C", ROOT, "rev-parse", "HEAD"])
        self.assertEqual(rc, 0, head)
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "src.tar")
            rc, out = run(["git", "-C", ROOT, "archive", "--worktree-attributes",
                           "--prefix=hux-os-metrics/", "-o", archive, "HEAD"])
            self.assertEqual(rc, 0, out)
            with tarfile.open(archive) as t:
                t.extractall(tmp)  # our own archive, just made
            src = os.path.join(tmp, "hux-os-metrics")
            self.assertFalse(os.path.exists(os.path.join(src, ".git")))
            generated = os.path.join(tmp, "build_info.cpp")
            rc, out = run(["cmake", "-DOUTPUT=" + generated, "-DSYMBOL=kText",
                           "-DSOURCE_DIR=" + src, "-DTOOLCHAIN=Clang-16", "-DTARGET_SYSTEM=FreeBSD",
                           "-DTARGET_ARCH=amd64", "-DSOURCE_REVISION=",
                           "-P", os.path.join(ROOT, "cmake", "build_info.cmake")])
            self.assertEqual(rc, 0, out)
            with open(generated) as f:
                text = f.read()
            self.assertRegex(text, r'"# Built \S+ Clang-16 freebsd/amd64 %s"' % head.strip())


if __name__ == "__main__":
    unittest.main()
