"""The stale-link retry and the backend's Keep-Alive timeout.

The backend here keeps idle connections for STALE_S.  A request that comes
on a connection idle that long is read and dropped with a close (or a
reset) and no reply, as when the backend's close crosses the request on the
wire: the race every pooling proxy meets, made certain instead of rare.
The loops run ~12 s, enough for ten reuses and short enough for every test
run; each gap is longer than STALE_S, so every reuse of a parked link meets
it."""

import random
import threading
import time
import unittest

from support.fake_backend import FakeBackend, ProxyRig, Reply

STALE_S = 1.0
LOOP_S = 12.0
GAP_S = (1.0, 1.2)
RESENT_LINE = "closed a reused connection before replying; request sent again"
FAILED = b"HTTP/1.1 500 Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


class StaleBackend:
    """A FakeBackend whose connections go stale after `stale_s` idle."""

    def __init__(self, stale_s=STALE_S, reply_headers=()):
        self.stale_s = stale_s
        self.reply_headers = list(reply_headers)
        self.last_reply = {}   # connection id -> when its last reply went
        self.dropped = []      # requests read and dropped unanswered
        self.lock = threading.Lock()
        self.fake = FakeBackend(self.handle)

    def handle(self, req):
        now = time.monotonic()
        with self.lock:
            last = self.last_reply.get(req.conn_id)
            if last is not None and now - last >= self.stale_s:
                self.dropped.append(req)
                # Half the crossings end with a close, half with a reset.
                return Reply.reset() if len(self.dropped) % 2 else Reply.no_reply()
            self.last_reply[req.conn_id] = now
        body = f"{req.method} {req.target}".encode()
        head = Reply.head("200 OK", [("Content-Length", str(len(body))), *self.reply_headers])
        return Reply([("send", head + (b"" if req.method == "HEAD" else body))])


class RetryTest(unittest.TestCase):
    def setUp(self):
        self.stale = StaleBackend()
        # -l 1: the retry notices are written.
        self.rig = ProxyRig(self.stale.fake, args=["-l", "1"])

    def tearDown(self):
        self.rig.stop()

    def resent_lines(self):
        lines = []
        while True:
            got = self.rig.webkvd.read_lines(1, timeout=0.5)
            if not got:
                return lines
            if RESENT_LINE in got[0]:
                lines.append(got[0])

    def loop(self, send):
        """Calls send(i) every GAP_S for LOOP_S; returns how many were sent."""
        end = time.monotonic() + LOOP_S
        i = 0
        while time.monotonic() < end:
            send(i)
            i += 1
            time.sleep(random.uniform(*GAP_S))
        return i

    def test_repeatable_requests_on_stale_links_never_fail(self):
        b = self.rig.browser()
        methods = ["GET", "HEAD", "OPTIONS"]

        def send(i):
            method = methods[i % len(methods)]
            b.get(f"/r{i}", method=method)
            reply = b.read_reply(bodyless=method == "HEAD")
            self.assertEqual(reply.status, 200, f"request {i} ({method})")
            if method != "HEAD":
                self.assertEqual(reply.body, f"{method} /r{i}".encode())
        sent = self.loop(send)
        b.close()
        self.assertGreater(len(self.stale.dropped), 0, "no link went stale: the test proved nothing")
        # Each dropped request was answered on a new connection, once.
        answered = [r for r in self.stale.fake.requests if r not in self.stale.dropped]
        self.assertEqual(sorted(r.target for r in answered), sorted(f"/r{i}" for i in range(sent)))
        self.assertEqual(len(self.resent_lines()), len(self.stale.dropped))

    def test_requests_that_are_not_repeatable_fail_once_and_are_never_sent_again(self):
        b = self.rig.browser()
        failures = []

        def send(i):
            nonlocal b
            b.send(b"POST /p%d HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody" % i)
            head = b.read_head()
            if head[0].startswith("HTTP/1.1 500 "):
                failures.append(i)
                self.assertTrue(b.closed())
                b.close()
                b = self.rig.browser()
            else:
                self.assertEqual(head[0], "HTTP/1.1 200 OK")
                b._exact(len(f"POST /p{i}"))
        sent = self.loop(send)
        b.close()
        posts = [r for r in self.stale.fake.requests if r.method == "POST"]
        # The backend read exactly the POSTs sent, each once; those it
        # dropped are the failures the browser saw.
        self.assertEqual(sorted(r.target for r in posts), sorted(f"/p{i}" for i in range(sent)))
        self.assertGreater(len(failures), 0)
        self.assertEqual(sorted(r.target for r in self.stale.dropped), sorted(f"/p{i}" for i in failures))
        self.assertEqual(self.resent_lines(), [])

    def test_other_requests_are_not_repeated(self):
        # (name, request bytes): each on a parked link gone stale.
        cases = [
            ("PUT", b"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"),
            ("DELETE", b"DELETE /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"),
            ("lower-case get", b"get /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"),
            ("GET with a body", b"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"),
            ("GET with a chunked body", b"GET /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                b = self.rig.browser()
                b.get("/warm")
                self.assertEqual(b.read_reply().status, 200)
                time.sleep(STALE_S + 0.2)
                before = len(self.stale.fake.requests)
                b.send(raw)
                self.assertEqual(b.read_to_close(), FAILED)
                b.close()
                time.sleep(0.3)
                self.assertEqual(len(self.stale.fake.requests), before + 1)
        self.assertEqual(self.resent_lines(), [])

    def test_a_request_is_sent_again_once_only(self):
        # The backend drops /gone on any connection: the retry fails too.
        base = self.stale.fake.handler
        self.stale.fake.handler = lambda req: Reply.no_reply() if req.target == "/gone" else base(req)
        b = self.rig.browser()
        b.get("/warm")
        b.read_reply()
        b.get("/gone")
        self.assertEqual(b.read_to_close(), FAILED)
        b.close()
        time.sleep(0.3)
        self.assertEqual([r.target for r in self.stale.fake.requests].count("/gone"), 2)


class KeepAliveTimeoutTest(unittest.TestCase):
    def start(self, timeout):
        # Links the backend announces to keep `timeout` s go stale after that.
        self.stale = StaleBackend(stale_s=timeout, reply_headers=[("Keep-Alive", f"max=100, TimeOut = {timeout}")])
        self.rig = ProxyRig(self.stale.fake, args=["-l", "1"])
        self.addCleanup(self.rig.stop)

    def test_link_parked_a_second_less_than_the_backend_keeps_it(self):
        self.start(2)
        b = self.rig.browser()
        b.get("/a")
        b.read_reply()
        time.sleep(0.5)  # within the second it may stay parked: reused
        b.get("/b")
        b.read_reply()
        for i in range(3):  # 1.6 s idle: the link was closed by webkvd before the backend's 2 s
            time.sleep(1.6)
            b.get(f"/c{i}")
            self.assertEqual(b.read_reply().status, 200)
        b.close()
        conn_ids = [r.conn_id for r in self.stale.fake.requests]
        self.assertEqual(conn_ids[:2], [0, 0])
        self.assertEqual(len(set(conn_ids[1:])), 4)
        self.assertEqual(self.stale.dropped, [])

    def test_timeout_of_one_second_is_not_parked(self):
        self.start(1)
        b = self.rig.browser()
        b.get("/a")
        self.assertEqual(b.read_reply().status, 200)
        self.assertTrue(self.stale.fake.closed(0, timeout=3))
        b.close()


if __name__ == "__main__":
    unittest.main()
