"""The HTTPS listener: certificate and key from one PEM file made by openssl,
and the ways loading them fails."""

import errno
import os
import shutil
import socket
import ssl
import tempfile
import time
import unittest

from support.webkvd_process import (Sandbox, Webkvd, busy_port, free_port,
                                    http_get, make_certificate, wait_for_port)

# How long the client of a large file waits before it reads: time enough for
# the server to fill the socket's buffers and wait for room.
LATE_READER_S = 0.3



def read_to_close(s):
    """Every byte the server sends before its close."""
    data = b""
    while piece := s.recv(65536):
        data += piece
    return data

class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="webkvd-tls-")
        cls.pem, cls.cert_only, cls.key_only = make_certificate(cls.certs)
        # A key that does not belong to the certificate.
        other = os.path.join(cls.certs, "other")
        os.makedirs(other)
        _, _, other_key = make_certificate(other)
        cls.mismatched = os.path.join(cls.certs, "mismatched.pem")
        with open(cls.mismatched, "wb") as out:
            for part in (cls.cert_only, other_key):
                with open(part, "rb") as f:
                    out.write(f.read())
        cls.garbage = os.path.join(cls.certs, "garbage.pem")
        with open(cls.garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")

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

    def start(self, *args):
        p = Webkvd(list(args), self.box.env)
        self.procs.append(p)
        return p

    def test_https_only(self):
        port = free_port()
        p = self.start("-s", f"127.0.0.1:{port}", "-c", self.pem, "-w", self.box.www)
        self.assertEqual(p.read_lines(2), [f"Https on addr 127.0.0.1:{port}\n", f"root={self.box.www}\n"])
        self.assertTrue(wait_for_port(port))
        self.assertTrue(http_get(port, "/", tls=True).startswith(b"HTTP/1.1 "))

    def test_both_listeners_answer_in_their_own_protocol(self):
        port, tls_port = free_port(), free_port()
        p = self.start("-p", f"127.0.0.1:{port}", "-s", f"127.0.0.1:{tls_port}",
                       "-c", self.pem, "-w", self.box.www)
        self.assertEqual(p.read_lines(2), [f"Http on addr 127.0.0.1:{port}\n",
                                           f"Https on addr 127.0.0.1:{tls_port}\n"])
        self.assertTrue(http_get(port, "/").startswith(b"HTTP/1.1 "))
        self.assertTrue(http_get(tls_port, "/", tls=True).startswith(b"HTTP/1.1 "))
        # Plain HTTP on the TLS port gets no HTTP reply, and the server lives on.
        self.assertFalse(http_get(tls_port, "/").startswith(b"HTTP/"))
        self.assertIsNone(p.proc.poll())

    def test_tls_library_is_mapped_only_for_an_https_listener(self):
        def maps_tls_library(pid):
            with open(f"/proc/{pid}/maps") as f:
                return "libssl.so" in f.read()

        port, tls_port = free_port(), free_port()
        plain = self.start("-p", f"127.0.0.1:{port}", "-w", self.box.www)
        self.assertTrue(wait_for_port(port))
        self.assertTrue(http_get(port, "/").startswith(b"HTTP/1.1 "))
        self.assertFalse(maps_tls_library(plain.proc.pid))
        both = self.start("-p", f"127.0.0.1:{free_port()}", "-s", f"127.0.0.1:{tls_port}",
                          "-c", self.pem, "-w", self.box.www)
        self.assertTrue(wait_for_port(tls_port))
        self.assertTrue(maps_tls_library(both.proc.pid))

    @staticmethod
    def client_context(version):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ctx.maximum_version = version
        return ctx

    @staticmethod
    def exchange(ctx, port, request, session=None):
        """One request on a new TLS connection; returns (bytes up to the
        close, the session, whether it was resumed).  The server must end
        with its close_notify: a bare TCP close raises SSLEOFError here."""
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        with ctx.wrap_socket(raw, session=session, suppress_ragged_eofs=False) as s:
            s.sendall(request)
            return read_to_close(s), s.session, s.session_reused

    def test_replies_end_with_close_notify_and_sessions_resume(self):
        with open(os.path.join(self.box.www, "hello.txt"), "w") as f:
            f.write("hello over tls\n" * 200)
        port = free_port()
        self.start("-s", f"127.0.0.1:{port}", "-c", self.pem, "-w", self.box.www)
        self.assertTrue(wait_for_port(port))
        requests = [
            ("announced close", b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            ("HTTP/1.0", b"GET /hello.txt HTTP/1.0\r\n\r\n"),
            # The server closes after a local reply all the same, lingering:
            # the client may still be sending.
            ("keep-alive asked", b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("a second request behind", b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                        b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for name, request in requests:
                with self.subTest(version=version.name, request=name):
                    ctx = self.client_context(version)
                    first, session, _ = self.exchange(ctx, port, request)
                    second, _, reused = self.exchange(ctx, port, request, session)
                    for reply in (first, second):
                        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:40])
                        self.assertTrue(reply.endswith(b"hello over tls\n" * 200))
                        self.assertEqual(reply.count(b"HTTP/1.1 "), 1)
                    self.assertTrue(reused)

    def test_large_file_reaches_a_reader_that_starts_late(self):
        """A file of many records, sent while the client does not read yet
        (the server waits for room in the socket), arrives whole and in order."""
        body = bytes(range(256)) * (3 * 4096) + b"tail of odd length"
        with open(os.path.join(self.box.www, "big.bin"), "wb") as f:
            f.write(body)
        port = free_port()
        self.start("-s", f"127.0.0.1:{port}", "-c", self.pem, "-w", self.box.www)
        self.assertTrue(wait_for_port(port))
        request = b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name):
                raw = socket.create_connection(("127.0.0.1", port), timeout=10)
                # Small buffers on our side, so the server's file fills them long before the end.
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
                with self.client_context(version).wrap_socket(raw, suppress_ragged_eofs=False) as s:
                    s.sendall(request)
                    time.sleep(LATE_READER_S)
                    data = read_to_close(s)
                head, _, got = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:40])
                self.assertIn(f"Content-Length: {len(body)}".encode(), head)
                self.assertEqual(got, body)

    def test_certificate_failures(self):
        """The failure line, then the file and the TLS library's reason."""
        missing = os.path.join(self.certs, "missing.pem")
        cases = [
            ("missing file", missing, "Invalid SSL cert", os.strerror(errno.ENOENT)),
            ("garbage", self.garbage, "Invalid SSL cert", None),
            ("key only", self.key_only, "Invalid SSL cert", None),
            ("certificate only", self.cert_only, "Invalid SSL key", None),
            ("key of another certificate", self.mismatched, "Invalid SSL key", None),
        ]
        for name, pem, text, reason in cases:
            with self.subTest(name):
                p = self.start("-s", f"127.0.0.1:{free_port()}", "-c", pem, "-w", self.box.www)
                self.assertEqual(p.wait(), 1)
                line, cause = p.rest_of_output().splitlines(keepends=True)
                self.assertEqual(line, f"Error loading SSL cert: {text}\n")
                self.assertTrue(cause.startswith(f"cause: {pem}: ") and cause.endswith("\n"), cause)
                given = cause[len(f"cause: {pem}: "):-1]
                if reason is not None:
                    self.assertEqual(given, reason)
                else:
                    self.assertTrue(given and given != "no reason given by the TLS library", cause)

    def test_busy_https_address_is_reported_before_the_certificate(self):
        sock, port = busy_port()
        self.addCleanup(sock.close)
        p = self.start("-s", f"127.0.0.1:{port}", "-c", self.garbage, "-w", self.box.www)
        self.assertEqual(p.wait(), 1)
        self.assertEqual(p.rest_of_output(),
                         f"mg_bind(127.0.0.1:{port}) failed\ncause: {os.strerror(errno.EADDRINUSE)}\n")


if __name__ == "__main__":
    unittest.main()
