"""The access log (WEBKVD_ACCESS_LOG): one line per request that parses
into its seven fields, whatever bytes the request target holds; the status
and byte count of what the client really got; the duration of a kept-alive
exchange without the idle time after it."""

import os
import re
import socket
import time
import unittest

from support.fake_backend import FakeBackend, Reply
from support.webkvd_process import WAIT_S, Sandbox, Webkvd, free_port, read_to_close, wait_for_port

LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\S+) (\d{3}|-) (\d+) (\d+\.\d{3})")
FIELDS = ("time", "client", "method", "target", "status", "bytes", "ms")
MAX_TARGET = 2048
IDLE_S = 1.0


def parse(line):
    m = LINE.fullmatch(line)
    return dict(zip(FIELDS, m.groups())) if m else None


class AccessLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.log = cls.box.path("access.log")
        cls.backend = FakeBackend(lambda req: Reply.ok(b"from the backend"))
        cls.port = free_port()
        env = dict(cls.box.env, WEBKVD_ACCESS_LOG=cls.log)
        cls.server = Webkvd(["-p", f"127.0.0.1:{cls.port}", "-r", cls.backend.address, "-w", cls.box.www], env)
        assert wait_for_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.backend.stop()
        cls.box.cleanup()

    def lines(self):
        with open(self.log, "rb") as f:
            return f.read().decode("ascii").splitlines()

    def new_lines(self, before, count):
        """The lines after the first `before`, once there are `count` of them."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            got = self.lines()[before:]
            if len(got) >= count:
                return got
            time.sleep(0.02)
        self.fail(f"access log: {len(self.lines()) - before} new lines, expected {count}")

    def exchange(self, raw):
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
            s.sendall(raw)
            return read_to_close(s)

    def test_one_parsable_line_per_request(self):
        long_target = "/" + "t" * (MAX_TARGET + 100)
        cases = [
            # name, request, method, target as logged, status
            ("file", b"GET /_root/index.html HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/_root/index.html", "200"),
            ("missing file", b"GET /_root/none.html HTTP/1.1\r\nHost: t\r\n\r\n", "GET", "/_root/none.html", "404"),
            ("head only", b"HEAD /_root/index.html HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD", "/_root/index.html", "200"),
            ("proxied", b"GET /status?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
             "GET", "/status?x=1", "200"),
            # The interim 100 Continue is not the exchange's status.
            ("expect 100-continue",
             b"POST /_api/ HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 14\r\n\r\n"
             b'{"method":"m"}', "POST", "/_api/", "200"),
            # Quotes, backslashes and bytes outside ASCII (one of them a
            # line separator to some readers) are written as \xHH.
            ("hostile target", b'GET /a"b\\c\xe2\x80\xa8d\xff%0Ae HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n',
             "GET", r"/a\x22b\x5cc\xe2\x80\xa8d\xff%0Ae", "200"),
            ("target too long", f"GET {long_target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode(),
             "GET", long_target[:MAX_TARGET] + "\\...", "200"),
        ]
        for name, raw, method, target, status in cases:
            with self.subTest(name):
                before = len(self.lines())
                reply = self.exchange(raw)
                [line] = self.new_lines(before, 1)
                f = parse(line)
                self.assertIsNotNone(f, line)
                self.assertEqual((f["client"], f["method"], f["target"], f["status"]),
                                 ("127.0.0.1", method, target, status))
                self.assertEqual(int(f["bytes"]), len(reply))

    def test_requests_the_parser_refuses_add_no_line(self):
        """Spaces and control bytes in a target never reach the log: the
        request is refused before it is one, and nothing it holds can forge
        a line."""
        before = len(self.lines())
        for raw in (b"GET /a b HTTP/1.1\r\nHost: t\r\n\r\n",
                    b"GET /a\x01\n127.0.0.1 GET /forged 200 1 0.001 HTTP/1.1\r\nHost: t\r\n\r\n",
                    b"GET /a\rb HTTP/1.1\r\nHost: t\r\n\r\n"):
            self.assertTrue(self.exchange(raw).startswith(b"HTTP/1.1 400 "))
        self.exchange(b"GET /_root/index.html HTTP/1.1\r\nHost: t\r\n\r\n")
        [line] = self.new_lines(before, 1)
        self.assertEqual(parse(line)["target"], "/_root/index.html")
        for line in self.lines():
            self.assertIsNotNone(parse(line), line)

    def test_kept_alive_exchange_ends_when_its_reply_is_sent(self):
        before = len(self.lines())
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
            for path in ("/first", "/second"):
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n".encode())
                got = b""
                while not got.endswith(b"from the backend"):
                    piece = s.recv(4096)
                    self.assertTrue(piece, "closed early")
                    got += piece
                time.sleep(IDLE_S)
        first, second = (parse(line) for line in self.new_lines(before, 2))
        self.assertEqual((first["target"], second["target"]), ("/first", "/second"))
        self.assertEqual((first["status"], second["status"]), ("200", "200"))
        self.assertLess(float(first["ms"]), IDLE_S * 1000)
        self.assertLess(float(second["ms"]), IDLE_S * 1000)


if __name__ == "__main__":
    unittest.main()
