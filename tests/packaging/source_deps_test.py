"""The source packages (scripts/apt-source.sh, behind scripts/source-deps.sh) come through the
machine's own apt configuration, and nothing in the tree writes a package source of its own:
every install goes where the machine's package tools already go."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SCRIPT = os.path.join(ROOT, "scripts", "apt-source.sh")

# What configures a package source: apt's two entry forms, pip's index options, npm's
# registry, Go's module proxy.
SOURCE_ENTRY = [
    re.compile(r"^\s*URIs:\s*\S"),
    re.compile(r"^\s*deb(-src)?\s+(\[[^\]]*\]\s+)?[a-z0-9+]+://"),
    re.compile(r"(--index-url|--extra-index-url)[=\s]+[a-z][a-z0-9+.-]*://"),
    re.compile(r"index-url\s*=\s*[a-z][a-z0-9+.-]*://"),
    re.compile(r"^\s*registry\s*=\s*[a-z][a-z0-9+.-]*://"),
    re.compile(r"GOPROXY=[a-z][a-z0-9+.-]*://"),
]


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
        found = []
        for path in tracked_files():
            try:
                with open(path, encoding="utf-8") as f:
                    lines = f.read().splitlines()
            except (UnicodeDecodeError, OSError):
                continue
            for n, line in enumerate(lines, 1):
                if any(p.search(line) for p in SOURCE_ENTRY):
                    found.append("%s:%d: %s" % (os.path.relpath(path, ROOT), n, line.strip()))
        self.assertEqual(found, [])


@unittest.skipUnless(shutil.which("apt-config"), "no apt here")
class MachineSourcesTest(unittest.TestCase):
    def test_entries_are_the_machines_as_source_entries(self):
        with tempfile.TemporaryDirectory() as tmp:
            parts = os.path.join(tmp, "sources.list.d")
            os.makedirs(parts)
            with open(os.path.join(tmp, "apt.conf"), "w") as f:
                f.write('Dir::Etc::SourceList "%s/sources.list";\n' % tmp)
                f.write('Dir::Etc::SourceParts "%s";\n' % parts)
            one_line = ["# a comment", "deb http://mirror.test/debian bookworm main",
                        "deb [signed-by=/k.gpg] http://other.test/d bookworm main contrib",
                        "  deb-src http://src.test/d bookworm main"]
            with open(os.path.join(tmp, "sources.list"), "w") as f:
                f.write("\n".join(one_line) + "\n")
            stanzas = ["Types: deb", "URIs: http://mirror.test/debian",
                       "Suites: bookworm bookworm-updates", "Components: main",
                       "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg", "",
                       "Types: deb deb-src", "URIs: http://off.test/", "Suites: s",
                       "Components: c", "Enabled: no"]
            with open(os.path.join(parts, "debian.sources"), "w") as f:
                f.write("\n".join(stanzas) + "\n")
            with open(os.path.join(parts, "vendor.sources.disabled"), "w") as f:
                f.write("Types: deb\nURIs: http://ignored.test/\n")  # apt reads no such file
            out = os.path.join(tmp, "out")
            env = dict(os.environ, APT_CONFIG=os.path.join(tmp, "apt.conf"))
            p = subprocess.run(["sh", SCRIPT, "--sources", out], env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            written = {}
            for name in sorted(os.listdir(out)):
                with open(os.path.join(out, name)) as f:
                    written[name] = [l for l in f.read().splitlines() if l.strip()]
            self.assertEqual(sorted(written), ["1.list", "2.sources"])
            # Source entries only where the machine has package entries; a disabled stanza
            # stays out.
            self.assertEqual(written["1.list"],
                             ["deb-src http://mirror.test/debian bookworm main",
                              "deb-src [signed-by=/k.gpg] http://other.test/d bookworm main contrib"])
            self.assertEqual(written["2.sources"], ["Types: deb-src"] + stanzas[1:5])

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
