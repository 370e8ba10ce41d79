"""At -l 1 and below the connection layer's refusals and drops are logged,
one line each with the client's address: malformed requests, oversized
heads, failed TLS handshakes, the connection cap and the time-outs.  At the
default level they are not."""

import errno
import os
import shutil
import socket
import tempfile
import time
import unittest

from support.webkvd_process import (WAIT_S, Sandbox, Webkvd, exchange, free_port, make_certificate,
                                    read_to_close, wait_for_port)

HEAD_TIMEOUT_S = 1
MAX_CONNECTIONS = 3


class RefusalLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="webkvd-refusal-")
        cls.pem, _, _ = make_certificate(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.box = Sandbox()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.box.cleanup()

    def start(self, level, per_address=MAX_CONNECTIONS):
        self.port, self.tls_port = free_port(), free_port()
        env = dict(self.box.env, WEBKVD_HEAD_TIMEOUT=str(HEAD_TIMEOUT_S), WEBKVD_MAX_CONNECTIONS=str(MAX_CONNECTIONS),
                   WEBKVD_MAX_PER_ADDRESS=str(per_address))
        p = Webkvd(["-l", level, "-p", f"127.0.0.1:{self.port}", "-s", f"127.0.0.1:{self.tls_port}",
                    "-c", self.pem, "-w", self.box.www], env)
        self.procs.append(p)
        self.assertEqual(len(p.read_lines(4)), 4)  # the start-up lines
        # The sandbox runs no store daemon, which start-up warns of.
        self.assertEqual(p.read_lines(1), [f"warning: store socket {self.box.env['LARKD_SOCKET']}: "
                                           f"{os.strerror(errno.ENOENT)}\n"])
        return p

    # Each makes the server refuse or drop one connection.
    def malformed(self):
        exchange(self.port, b"GET /a b HTTP/1.1\r\nHost: t\r\n\r\n")

    def head_too_large(self):
        exchange(self.port, b"GET / HTTP/1.1\r\nX: " + b"x" * (70 * 1024) + b"\r\n\r\n")

    def tls_garbage(self):
        exchange(self.tls_port, b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")

    def idle(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
            read_to_close(s)

    def half_head(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost:")
            read_to_close(s)

    def over_the_cap(self, held_count=MAX_CONNECTIONS):
        held = [socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) for _ in range(held_count)]
        try:
            time.sleep(0.2)  # accepted and counted
            with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
                read_to_close(s)
        finally:
            for s in held:
                s.close()

    def test_refusals_and_drops_at_level_1(self):
        p = self.start("1")
        cases = [
            ("malformed request", self.malformed, "client 127.0.0.1: malformed request refused ("),
            ("head too large", self.head_too_large, "client 127.0.0.1: request head too large, refused ("),
            ("TLS handshake", self.tls_garbage, "client 127.0.0.1: TLS handshake failed, closed ("),
            ("idle connection", self.idle, "client 127.0.0.1: idle time-out, closed\n"),
            ("request head stalls", self.half_head, "client 127.0.0.1: request time-out, closed\n"),
        ]
        for name, act, start in cases:
            with self.subTest(name):
                act()
                [line] = p.read_lines(1)
                self.assertTrue(line.startswith(start), line)
                self.assertTrue(line.endswith("\n") and line.count("\n") == 1)
        with self.subTest("connection cap"):
            self.over_the_cap()
            self.assertEqual(p.read_lines(1), ["client 127.0.0.1: connection limit reached, closed\n"])

    def test_address_cap_is_logged_as_such(self):
        p = self.start("1", per_address=1)
        self.over_the_cap(held_count=1)
        self.assertEqual(p.read_lines(1), ["client 127.0.0.1: connection limit of this address reached, closed\n"])

    def test_quiet_at_the_default_level(self):
        p = self.start("3")
        self.malformed()
        self.tls_garbage()
        self.idle()
        p.stop()
        self.assertEqual(p.rest_of_output(), "")


if __name__ == "__main__":
    unittest.main()
