"""The stale-link retry and the backend's Keep-Alive timeout.

A connection of the backend here goes stale when the test says so (or,
for the Keep-Alive tests, once it has been idle for the time the backend
announced).  A request that comes on a stale connection is read and dropped
with a close (or a reset) and no reply, as when the backend's close crosses
the request on the wire: the race every pooling proxy meets, made certain
instead of rare.  The loops make every link stale after each exchange, so
every reuse of a parked link meets it; webkvd's own timers play no part in
that, so no real time needs to pass."""

import threading
import time
import unittest

from support.fake_backend import FakeBackend, ProxyRig, Reply

# Exchanges per loop: enough for ten reuses of a stale link.
LOOP_SENDS = 12
# After webkvd has answered, how long an extra request to the backend (a
# retry that must not be) is given to show up.
QUIET_S = 0.3
RESENT_LINE = "closed a reused connection before replying; request sent again"
FAILED = b"HTTP/1.1 500 Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


class StaleBackend:
    """A FakeBackend whose connections go stale when go_stale() is called,
    or, with `stale_s`, after that long idle."""

    def __init__(self, stale_s=None, reply_headers=()):
        self.stale_s = stale_s
        self.reply_headers = list(reply_headers)
        self.last_reply = {}   # connection id -> when its last reply went
        self.stale_ids = set()  # connections made stale by the test
        self.dropped = []      # requests read and dropped unanswered
        self.lock = threading.Lock()
        self.fake = FakeBackend(self.handle)

    def go_stale(self):
        """Every connection that has answered so far drops its next request."""
        with self.lock:
            self.stale_ids.update(self.last_reply)

    def handle(self, req):
        now = time.monotonic()
        with self.lock:
            last = self.last_reply.get(req.conn_id)
            idle_too_long = self.stale_s is not None and last is not None and now - last >= self.stale_s
            if req.conn_id in self.stale_ids or idle_too_long:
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
        """The retry notices of the whole run: webkvd is stopped, so its
        output is complete."""
        self.rig.webkvd.stop()
        return [line for line in self.rig.webkvd.rest_of_output().splitlines(True) if RESENT_LINE in line]

    def loop(self, send):
        """Calls send(i) LOOP_SENDS times, the backend's links going stale
        after each; returns how many were sent."""
        for i in range(LOOP_SENDS):
            send(i)
            self.stale.go_stale()
        return LOOP_SENDS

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
                self.stale.go_stale()
                before = len(self.stale.fake.requests)
                b.send(raw)
                self.assertEqual(b.read_to_close(), FAILED)
                b.close()
                # The backend read the request before it closed, so it is
                # counted by the time the failure reached the browser.
                self.assertEqual(len(self.stale.fake.requests), before + 1)
        # Nothing was sent again later either: each case's warm-up and its
        # request, no more.
        time.sleep(QUIET_S)
        self.assertEqual(len(self.stale.fake.requests), 2 * len(cases))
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
        time.sleep(QUIET_S)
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
