"""The source packages (scripts/apt-source.sh, behind scripts/source-deps.sh) come through the
machine's own apt configuration, and nothing in the tree writes a package source of its own:
every install goes where the machine's package tools already go."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SCRIPT = os.path.join(ROOT, "scripts", "apt-source.sh")

# Options that point a package tool at an index of its own: pip's, npm's, Go's. Apt's
# sources are checked by host, against the machine's own configuration below.
SOURCE_OPTION = [
    re.compile(r"(--index-url|--extra-index-url)[=\s]+[a-z][a-z0-9+.-]*://"),
    re.compile(r"index-url\s*=\s*[a-z][a-z0-9+.-]*://"),
    re.compile(r"^\s*registry\s*=\s*[a-z][a-z0-9+.-]*://"),
    re.compile(r"GOPROXY=[a-z][a-z0-9+.-]*://"),
]


def machine_repositories():
    """The package repositories this machine's apt reads, as (URI, suite) pairs: what the
    source entries must follow. Empty where there is no apt."""
    if not shutil.which("apt-get"):
        return set()
    p = subprocess.run(["apt-get", "indextargets", "--format",
                        "$(TARGET_OF) $(REPO_URI) $(RELEASE)"],
                       capture_output=True, text=True, timeout=60)
    out = set()
    for line in p.stdout.splitlines():
        kind, uri, suite = (line.split() + ["", "", ""])[:3]
        if kind == "deb":
            out.add((uri.rstrip("/"), suite))
    return out


def source_entries(folder):
    """The deb-src entries written to `folder`, as (URI, suite) pairs, in either form;
    an entry of any other type is returned with its type, so a test can refuse it."""
    out = set()
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name)) as f:
            text = f.read()
        if name.endswith(".list"):
            for line in text.splitlines():
                words = re.sub(r"\[[^\]]*\]", " ", line).split()
                if len(words) >= 3:
                    out.add((words[0], words[1].rstrip("/"), words[2]))
            continue
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                if ":" in line:
                    k, v = line.split(":", 1)
                    fields[k.strip()] = v.split()
            for uri in fields.get("URIs", []):
                for suite in fields.get("Suites", []):
                    out.add((" ".join(fields.get("Types", [])), uri.rstrip("/"), suite))
    return out


def tracked_files():
    p = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True)
    if p.returncode == 0:
        return [os.path.join(ROOT, f) for f in p.stdout.decode().split("\0") if f]
    out = []
    for d, dirs, files in os.walk(ROOT):
        dirs[:] = [x for x in dirs if not x.startswith((".", "build"))]
        out += [os.path.join(d, f) for f in files]
    return out


class TreeTest(unittest.TestCase):
    def test_no_package_source_is_written_in_the_tree(self):
        hosts = {urllib.parse.urlsplit(uri).hostname for uri, _ in machine_repositories()}
        hosts.discard(None)
        found = []
        for path in tracked_files():
            try:
                with open(path, encoding="utf-8") as f:
                    lines = f.read().splitlines()
            except (UnicodeDecodeError, OSError):
                continue
            for n, line in enumerate(lines, 1):
                if any(p.search(line) for p in SOURCE_OPTION) or any(h in line for h in hosts):
                    found.append("%s:%d: %s" % (os.path.relpath(path, ROOT), n, line.strip()))
        self.assertEqual(found, [])


@unittest.skipUnless(shutil.which("apt-config"), "no apt here")
class MachineSourcesTest(unittest.TestCase):
    def run_script(self, out, env=None):
        p = subprocess.run(["sh", SCRIPT, "--sources", out], env=env or os.environ,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return source_entries(out)

    def test_entries_are_the_machines_as_source_entries(self):
        repos = machine_repositories()
        if not repos:
            self.skipTest("this machine's apt reads no package repository")
        with tempfile.TemporaryDirectory() as tmp:
            written = self.run_script(os.path.join(tmp, "out"))
        self.assertEqual(written, {("deb-src",) + r for r in repos})

    def test_both_forms_and_what_apt_leaves_out(self):
        # The machine's own repositories, written back in the one-line form (with a comment,
        # options and a deb-src line that must not come out twice), as a stanza marked
        # disabled, and in a file apt does not read: only the enabled package entries count.
        repos = sorted(machine_repositories())
        if not repos:
            self.skipTest("this machine's apt reads no package repository")
        with tempfile.TemporaryDirectory() as tmp:
            parts = os.path.join(tmp, "sources.list.d")
            os.makedirs(parts)
            with open(os.path.join(tmp, "apt.conf"), "w") as f:
                f.write('Dir::Etc::SourceList "%s/sources.list";\n' % tmp)
                f.write('Dir::Etc::SourceParts "%s";\n' % parts)
            lines = ["# a comment"]
            for i, (uri, suite) in enumerate(repos):
                opts = "[signed-by=/k.gpg] " if i % 2 else ""
                lines.append("deb %s%s %s main" % (opts, uri, suite))
            lines.append("  deb-src %s %s main" % repos[0])
            with open(os.path.join(tmp, "sources.list"), "w") as f:
                f.write("\n".join(lines) + "\n")
            uri, suite = repos[0]
            disabled = "Types: deb\nURIs: %s\nSuites: %s-extra\nComponents: c\nEnabled: no\n"
            with open(os.path.join(parts, "off.sources"), "w") as f:
                f.write(disabled % (uri, suite))
            with open(os.path.join(parts, "vendor.sources.disabled"), "w") as f:
                f.write(disabled.replace("Enabled: no\n", "") % (uri, suite))
            env = dict(os.environ, APT_CONFIG=os.path.join(tmp, "apt.conf"))
            written = self.run_script(os.path.join(tmp, "out"), env)
        self.assertEqual(written, {("deb-src",) + r for r in repos})

    def test_no_sources_is_an_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "apt.conf"), "w") as f:
                f.write('Dir::Etc::SourceList "%s/none.list";\n' % tmp)
                f.write('Dir::Etc::SourceParts "%s/none.d";\n' % tmp)
            env = dict(os.environ, APT_CONFIG=os.path.join(tmp, "apt.conf"))
            p = subprocess.run(["sh", SCRIPT, "--sources", os.path.join(tmp, "out")], env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn("no package sources", p.stderr)


if __name__ == "__main__":
    unittest.main()
