"""End-to-end tests of the agent's profile uploads: every profile type, started with
--profiling=TYPE/2s against the local service, arrives every 2 s and reads back with
`go tool pprof`; bad options end only the upload task.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import e2e_test
from e2e_test import HOST_ID, wait_for
from peers import missing_peer

# Per type: the sample types pprof shows, and a function of the agent's own that the
# profiles must name (None where an idle agent may have nothing to show: mutex contention
# on one processor is rare).
KINDS = {
    "cpu": ("samples/count cpu/nanoseconds", "hux::"),
    "heap": ("alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes",
             "hux::"),
    "block": ("contentions/count delay/nanoseconds", "hux::runtime::Select::Wait"),
    "mutex": ("contentions/count delay/nanoseconds", None),
    "task": ("task/count", "hux::runtime::Select::Wait"),
    "threadcreate": ("threadcreate/count", "hux::runtime::Go"),
}


def pprof_raw(data, workdir):
    path = os.path.join(workdir, "profile.pb.gz")
    with open(path, "wb") as f:
        f.write(data)
    p = subprocess.run(["go", "tool", "pprof", "-raw", path], capture_output=True, text=True,
                       timeout=60, cwd=workdir)
    return p.stdout + p.stderr


class ProfileUploadTest(e2e_test.AgentFixture):
    def uploads(self, host_id, kind):
        path = "/hosts/%d/agents/hux-os-metrics/profiles/%s" % (host_id, kind)
        with self.service.lock:
            return [r for r in self.service.requests
                    if r["method"] == "POST" and r["path"].endswith(path)]

    def test_every_type_uploads_every_interval_and_pprof_reads_it(self):
        if shutil.which("go") is None:
            missing_peer("golang-go", "go is not installed: no pprof reader")
        agents = {}
        for i, kind in enumerate(KINDS):
            agents[kind] = (HOST_ID + 10 + i, self.start("--log-type=stderr",
                                                         "--profiling=%s/2s" % kind,
                                                         host_id=HOST_ID + 10 + i))
        self.assertTrue(wait_for(lambda: all(len(self.uploads(h, k)) >= 3
                                             for k, (h, _) in agents.items()), 30),
                        {k: len(self.uploads(h, k)) for k, (h, _) in agents.items()})
        work = tempfile.mkdtemp(prefix="hux-e2e-pprof-")
        try:
            for kind, (host, proc) in agents.items():
                with self.subTest(kind):
                    ups = self.uploads(host, kind)[:3]
                    gaps = [b["time"] - a["time"] for a, b in zip(ups, ups[1:])]
                    for g in gaps:
                        self.assertGreater(g, 1.5, gaps)
                        self.assertLess(g, 3.5, gaps)
                    texts = [pprof_raw(base64.b64decode(json.loads(u["body"])), work) for u in ups]
                    sample_types, function = KINDS[kind]
                    for t in texts:
                        self.assertIn(sample_types, t, t[-3000:])
                        self.assertIn("hux-os-metrics", t)  # the program's own mapping
                    if function:
                        self.assertTrue(any(function in t for t in texts),
                                        "%s names no %s:\n%s" % (kind, function, texts[-1][-3000:]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for kind, (host, proc) in agents.items():
            status, _ = self.stop_agent(proc)
            self.assertEqual(status, 0, kind)
            log = proc.stderr.read()
            self.assertIn("will send %s profile every 2s" % kind, log)
            self.assertIn("sent %s profile" % kind, log)

    def test_bad_options_end_the_task_and_the_agent_runs_on(self):
        cases = {
            "cpu": "prof: option 'cpu' isn't type/duration",
            "cpu/30s/x": "prof: option 'cpu/30s/x' isn't type/duration",
            "heap/abc": "prof: bad duration in option 'heap/abc': time: invalid duration \"abc\"",
            "disk/30s": "prof: bad profile type in option 'disk/30s'",
        }
        agents = {opt: self.start("--log-type=stderr", "--profiling=" + opt,
                                  host_id=HOST_ID + 30 + i)
                  for i, opt in enumerate(cases)}
        self.assertTrue(wait_for(lambda: len([r for r in self.service.requests
                                              if r["path"].endswith("/checkin")]) >= len(cases),
                                 20), "the agents stopped checking in")
        for opt, proc in agents.items():
            with self.subTest(opt):
                self.assertIsNone(proc.poll(), "the agent ended")
                status, _ = self.stop_agent(proc)
                self.assertEqual(status, 0)
                log = proc.stderr.read()
                self.assertIn("[INFO] pid[%d] %s\n" % (proc.pid, cases[opt]), log)
        self.assertFalse(any("/profiles/" in r["path"] for r in self.service.requests))


def load_tests(loader, tests, pattern):
    """Only this file's tests: the harness's own tests run from e2e_test."""
    names = [n for n in loader.getTestCaseNames(ProfileUploadTest)
             if n in ProfileUploadTest.__dict__]
    return unittest.TestSuite(ProfileUploadTest(n) for n in names)


if __name__ == "__main__":
    unittest.main()
