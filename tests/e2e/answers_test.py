"""Answers of the service that are endless, inflate hugely or are merely large: the agent reads
them only up to its cap, decodes gzip as it reads, and keeps only what it needs, so its memory
stays near what it keeps, not near what arrives, and is back near where it was afterwards.
"""

import os
import time
import unittest
import zlib

from e2e_test import AgentFixture, wait_for

MB = 1024 * 1024


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def gzip_bomb(decoded_bytes):
    """A gzip stream of `decoded_bytes` zero bytes, made without holding them."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = b"\0" * MB
    parts = [z.compress(block) for _ in range(decoded_bytes // MB)]
    parts.append(z.flush())
    return b"".join(parts)


def endless_chunked(handler):
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    chunk = b"%x\r\n%s\r\n" % (64 * 1024, b"[" * (64 * 1024))
    while True:
        handler.wfile.write(chunk)


def fixed(body, headers=()):
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        for k, v in headers:
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
    return answer


class AnswersTest(AgentFixture):
    def run_through_checkins(self, answer, done_marker):
        """Starts the agent with every check-in answered by `answer`, waits until it has dealt
        with the start-up check-in and the check-in loop's first, and returns its peak and
        current resident size in kB. The agent is stopped afterwards."""
        if answer is not None:
            self.service.answers["/checkin"] = answer
        agent = self.start()
        try:
            ok = wait_for(lambda: self.log_text().count(done_marker) >= 2, 60)
            self.assertTrue(ok, self.log_text()[-3000:])
            time.sleep(2)  # the tasks started meanwhile settle
            return status_kb(agent.pid, "VmHWM"), status_kb(agent.pid, "VmRSS")
        finally:
            status, _ = self.stop_agent(agent)
            self.assertEqual(status, 0)

    def test_memory_stays_near_what_is_kept(self):
        base_peak, base_rss = self.run_through_checkins(None, "checkin OK")
        bomb = gzip_bomb(256 * MB)
        cases = [
            ("endless chunked answer", endless_chunked, "checkin failed:",
             "response body exceeds 33554432 bytes"),
            ("gzip bomb", fixed(bomb, [("Content-Encoding", "gzip")]), "checkin failed:",
             "decoded response body exceeds 33554432 bytes"),
            ("30 MB answer", fixed(b"{" * (30 * MB)), "unexpected payload[31457280]",
             'unexpected payload[31457280] "{{{{'),
        ]
        for name, answer, marker, detail in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                peak, rss = self.run_through_checkins(answer, marker)
                self.assertIn(detail, self.log_text())
                # A fraction of one answer, let alone of the 32 MiB cap: the pieces read and
                # decoded at a time, and the first bytes a warning shows.
                self.assertLess(peak - base_peak, 12 * 1024,
                                "peak %d kB against %d kB" % (peak, base_peak))
                self.assertLess(rss - base_rss, 12 * 1024,
                                "resident %d kB against %d kB" % (rss, base_rss))


if __name__ == "__main__":
    unittest.main()
