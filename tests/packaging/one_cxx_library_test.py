"""one_cxx_library_test.py BINARY: BINARY loads at most one C++ library (libstdc++ or libc++),
as ldd lists what it loads."""

import subprocess
import sys
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None


class OneCxxLibraryTest(unittest.TestCase):
    def test_one_cxx_library(self):
        self.assertIsNotNone(BINARY, "usage: one_cxx_library_test.py BINARY")
        out = subprocess.run(["ldd", BINARY], capture_output=True, text=True,
                             timeout=30).stdout
        names = {line.split()[0] for line in out.splitlines() if line.strip()}
        loaded = sorted(n for n in names
                        if n.startswith("libstdc++.so") or n.startswith("libc++.so"))
        self.assertLessEqual(len(loaded), 1, out)


if __name__ == "__main__":
    unittest.main()
