"""A FreeBSD configure with tests and benchmarks on, run here: CMake's system name set to
FreeBSD (nothing is compiled), it must succeed and no target may link the Linux layer, which
is built only on Linux."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))


class FreebsdConfigureTest(unittest.TestCase):
    def test_configures_without_the_linux_layer(self):
        with tempfile.TemporaryDirectory() as build:
            p = subprocess.run(
                ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_SYSTEM_NAME=FreeBSD",
                 # the host's libraries stand in for FreeBSD's packages
                 "-DCMAKE_LIBRARY_ARCHITECTURE=x86_64-linux-gnu",
                 "-DHUX_BUILD_TESTS=ON", "-DHUX_BUILD_BENCH=ON"],
                capture_output=True, text=True, timeout=240)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            links = {}
            for d, _, files in os.walk(build):
                if "link.txt" in files:
                    with open(os.path.join(d, "link.txt")) as f:
                        links[os.path.relpath(d, build)] = f.read()
            self.assertTrue(any("hux_sys_freebsd" in t for t in links.values()))
            self.assertEqual([d for d, t in links.items() if "linuxemu" in t], [])


if __name__ == "__main__":
    unittest.main()
