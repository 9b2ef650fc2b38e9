"""The seam check on small trees: each case is a few files and whether the check must fail."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/lint/check_seams.py")


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout


class HeaderCollisionTest(unittest.TestCase):
    CASES = [
        # the wrapper named like the system header a backend includes
        ("shadowing wrapper",
         {"src/sys/sysctl.h": "#pragma once\n",
          "src/sys/freebsd/calls.cpp": "#include <sys/sysctl.h>\n"},
         1, "src/sys/freebsd/calls.cpp:1: <sys/sysctl.h> is also the path of the project "
            "header src/sys/sysctl.h"),
        # the same collision seen from a deeper include root (src/agent/...)
        ("deeper root",
         {"src/agent/net/if.h": "#pragma once\n",
          "tests/net/x_test.cpp": "#  include <net/if.h>\n"},
         1, "<net/if.h> is also the path of the project header src/agent/net/if.h"),
        # one of ours included as if it were the system's
        ("own header with angles",
         {"src/net/url.h": "#pragma once\n",
          "src/net/url.cpp": "#include <net/url.h>\n"},
         1, "<net/url.h> is also the path"),
        ("renamed wrapper",
         {"src/sys/sysctl_access.h": "#pragma once\n",
          "src/sys/freebsd/calls.cpp": "#include <sys/sysctl.h>\n#include \"sys/sysctl_access.h\"\n"},
         0, ""),
        # a name that only ends like a system header is no collision
        ("suffix only",
         {"src/sys/mysysctl.h": "#pragma once\n",
          "src/sys/freebsd/calls.cpp": "#include <sysctl.h>\n"},
         0, ""),
        # the stand-ins of the FreeBSD compile check are system headers on purpose
        ("compile-check stand-ins",
         {"tests/freebsd_api/include/sys/sysctl.h": "#pragma once\n",
          "src/sys/freebsd/calls.cpp": "#include <sys/sysctl.h>\n"},
         0, ""),
    ]

    def test_cases(self):
        for name, files, want_rc, want_text in self.CASES:
            with self.subTest(name):
                rc, out = run_check(files)
                self.assertEqual(rc, want_rc, out)
                self.assertIn(want_text, out)


class SeamRuleTest(unittest.TestCase):
    def test_platform_call_outside_its_seam(self):
        rc, out = run_check({"src/stats/cpu.cpp": "int n = sysctlbyname(\"x\", 0, 0, 0, 0);\n",
                             "src/sys/freebsd/calls.cpp": "int m = sysctlbyname(\"y\", 0, 0, 0, 0);\n"})
        self.assertEqual(rc, 1)
        self.assertIn("src/stats/cpu.cpp:1: a FreeBSD system call", out)
        self.assertNotIn("calls.cpp", out)


if __name__ == "__main__":
    unittest.main()
