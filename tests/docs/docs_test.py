"""The operator documents against the built agent: the sample configuration, the manual
page's option list and the metrics reference match the code, every manual page passes
mandoc's lint, and the checker notices a document that drifted (on a copy of docs/)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from peers import missing_peer  # noqa: E402  (found through the path above)
CHECK = os.path.join(ROOT, "docs", "check_docs.py")
AGENT = os.path.join(os.environ.get("HUX_BIN_DIR", os.path.join(ROOT, "build", "bin")),
                     "hux-os-metrics")


def check(*args, docs=None):
    env = dict(os.environ)
    if docs:
        env["HUX_DOCS_DIR"] = docs
    p = subprocess.run([sys.executable, CHECK, *args, AGENT], capture_output=True, text=True,
                       env=env, timeout=120)
    return p.returncode, p.stdout + p.stderr


class DocsMatchCodeTest(unittest.TestCase):
    def test_options_and_sample(self):
        rc, out = check()
        self.assertEqual(rc, 0, out)

    def test_metrics_reference(self):
        rc, out = check("--metrics")
        self.assertEqual(rc, 0, out)

    def test_manual_pages_lint_clean(self):
        mandoc = shutil.which("mandoc")
        if not mandoc:
            missing_peer("mandoc", "mandoc is not installed")
        pages = sorted(os.path.join(ROOT, "docs", "man", p)
                       for p in os.listdir(os.path.join(ROOT, "docs", "man")))
        self.assertTrue(pages)
        p = subprocess.run([mandoc, "-Tlint", *pages], capture_output=True, text=True)
        # FreeBSD's own pages (daemon(8), rc.conf(5), ...) are not on this host to resolve.
        left = [l for l in (p.stdout + p.stderr).splitlines()
                if "referenced manual not found" not in l and "mandoc.db" not in l]
        self.assertEqual(left, [])


class DriftIsFoundTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.docs = os.path.join(self.tmp.name, "docs")
        shutil.copytree(os.path.join(ROOT, "docs"), self.docs)

    def tearDown(self):
        self.tmp.cleanup()

    def edit(self, rel, old, new):
        path = os.path.join(self.docs, rel)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))

    def test_option_missing_from_sample(self):
        self.edit("hux-os-metrics.conf.sample", '  "max-processes": 100,\n', "")
        rc, out = check(docs=self.docs)
        self.assertEqual(rc, 1)
        self.assertIn('+  "max-processes": 100,', out)

    def test_default_changed_in_manual(self):
        self.edit("man/hux-os-metrics.8", ".Ql 30m0s .", ".Ql 15m0s .")
        rc, out = check(docs=self.docs)
        self.assertEqual(rc, 1)
        self.assertIn("man/hux-os-metrics.8 differs", out)

    def test_sample_value_the_agent_rejects(self):
        self.edit("hux-os-metrics.conf.sample", '"max-processes": 100', '"max-processes": "many"')
        rc, out = check(docs=self.docs)
        self.assertEqual(rc, 1)
        self.assertIn("the agent rejects it", out)

    def test_metric_missing_and_metric_unknown(self):
        self.edit("metrics.md", "| `os.cpu.intr_us` |", "| `os.cpu.irq_us` |")
        rc, out = check("--metrics", docs=self.docs)
        self.assertEqual(rc, 1)
        self.assertIn("sent but not in metrics.md: os.cpu.intr_us (d)", out)
        self.assertIn("in metrics.md but in no string of src/: os.cpu.irq_us", out)


if __name__ == "__main__":
    unittest.main()
