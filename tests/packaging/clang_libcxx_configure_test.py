"""The clang 16 + libc++ configuration, configured here (nothing is compiled): a plain build
with tests must leave the fuzz targets out (instrumented over uninstrumented libraries they
report overflows that are not there), a sanitized one must have them, and with pugixml's
sources given no target may link Debian's pugixml, which is built against libstdc++."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
TOOLCHAIN = os.path.join(ROOT, "cmake", "toolchains", "clang16-libcxx.cmake")


def configure(build, *args):
    p = subprocess.run(["cmake", "-S", ROOT, "-B", build, "--toolchain", TOOLCHAIN,
                        "-DHUX_BUILD_TESTS=ON", "-DHUX_BUILD_BENCH=OFF", *args],
                       capture_output=True, text=True, timeout=240)
    if p.returncode != 0:
        raise AssertionError(p.stdout + p.stderr)
    links = {}
    for d, _, files in os.walk(build):
        if "link.txt" in files:
            with open(os.path.join(d, "link.txt")) as f:
                links[os.path.basename(d)] = f.read()
    return links


@unittest.skipUnless(shutil.which("clang++-16"), "clang++-16 is not installed")
class ClangLibcxxConfigureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        # Configuring needs only the file to exist.
        self.pugixml = os.path.join(self.tmp.name, "pugixml-src")
        os.makedirs(os.path.join(self.pugixml, "src"))
        open(os.path.join(self.pugixml, "src", "pugixml.cpp"), "w").close()

    def tearDown(self):
        self.tmp.cleanup()

    def fuzz_targets(self, links):
        return sorted(t for t in links if t.endswith("_fuzz.dir"))

    def test_plain_build_has_no_fuzz_targets_and_its_own_pugixml(self):
        links = configure(os.path.join(self.tmp.name, "plain"),
                          "-DHUX_PUGIXML_SOURCE_DIR=" + self.pugixml)
        self.assertEqual(self.fuzz_targets(links), [])
        self.assertIn("pugixml.dir", links)
        users = [t for t, text in links.items() if "libpugixml.so" in text]
        self.assertEqual(users, [])
        self.assertIn("libpugixml.a", links["hux-os-metrics.dir"])

    def test_sanitized_build_has_the_fuzz_targets(self):
        probe = ('extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) '
                 '{ return 0; }')
        if subprocess.run(["clang++-16", "-x", "c++", "-", "-fsanitize=fuzzer", "-o", "/dev/null"],
                          input=probe, capture_output=True, text=True).returncode != 0:
            self.skipTest("clang 16 links no libFuzzer here (libclang-rt-16-dev)")
        links = configure(os.path.join(self.tmp.name, "asan"), "-DHUX_SANITIZE=asan-ubsan",
                          "-DHUX_PUGIXML_SOURCE_DIR=" + self.pugixml)
        self.assertNotEqual(self.fuzz_targets(links), [])


if __name__ == "__main__":
    unittest.main()
