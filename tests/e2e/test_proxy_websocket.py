"""WebSocket through the proxy: the upgrade forwarded, the backend's 101
relayed, then a byte tunnel both ways until either side closes; the
cross-site refusal; tunnels against the connection caps and time-outs; and
the upgrades that do not become tunnels."""

import socket
import threading
import time
import unittest

from support.fake_backend import ProxyRig
from support.ws_backend import OP_BINARY, OP_CLOSE, OP_TEXT, EchoBackend, WsClient, accept_value, frame

FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
FAILED = b"HTTP/1.1 500 Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
# Several times the proxy's flow-control mark, so that reading must pause.
BIG_FRAME = bytes(range(256)) * 4096
# Frames a browser tries to push into a tunnel whose backend reads nothing
# (64 MiB), and how much webkvd may grow meanwhile: its flow-control marks
# and socket buffers, far below what it was sent.
STALL_FLOOD_FRAMES = 64
STALL_RSS_GROWTH_KIB = 16 * 1024


def read_to_close(sock):
    out = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return out
            out += piece
    except ConnectionResetError:
        return out


class TunnelTest(unittest.TestCase):
    env = {}
    https = False

    def setUp(self):
        self.backend = EchoBackend()
        self.rig = ProxyRig(self.backend, https=self.https, env=self.env)

    def tearDown(self):
        self.rig.stop()

    def open(self, tls=False, path="/ws", extra=()):
        ws = WsClient(self.rig.browser(tls=tls).sock)
        status, headers, key = ws.handshake(path, extra=extra)
        self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
        self.assertEqual(headers.get("sec-websocket-accept"), accept_value(key))
        return ws, headers


class EchoTest(TunnelTest):
    https = True

    def test_handshake_and_frames_both_ways_on_each_listener(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                ws, headers = self.open(tls=tls)
                self.assertEqual(headers.get("upgrade"), "websocket")
                self.assertEqual(headers.get("connection"), "upgrade")
                self.assertEqual(headers.get("sec-websocket-protocol"), "console")
                req = self.backend.seen()[-1]
                self.assertEqual(req.header("Connection"), "upgrade")
                self.assertEqual(req.header("Upgrade"), "websocket")
                self.assertEqual(req.header("Sec-WebSocket-Version"), "13")
                ws.send(b"hello")
                self.assertEqual(ws.recv(), (OP_TEXT, b"hello"))
                ws.send(BIG_FRAME, OP_BINARY)
                self.assertEqual(ws.recv(), (OP_BINARY, BIG_FRAME))
                ws.send(b"push 3")  # the backend speaks unasked
                self.assertEqual([ws.recv() for _ in range(3)], [(OP_TEXT, b"pushed %d" % i) for i in range(3)])
                ws.sock.close()

    def test_close_from_the_browser_closes_the_backend_side(self):
        ws, _ = self.open()
        conn_id = self.backend.seen()[-1].conn_id
        ws.send(b"one")
        self.assertEqual(ws.recv(), (OP_TEXT, b"one"))
        ws.send(b"\x03\xe8", OP_CLOSE)
        self.assertEqual(ws.recv(), (OP_CLOSE, b"\x03\xe8"))
        ws.sock.close()
        self.assertTrue(self.backend.wait_closed(conn_id))

    def test_close_from_the_backend_closes_the_browser_side(self):
        ws, _ = self.open()
        ws.send(b"bye")
        self.assertEqual(ws.recv(), (OP_CLOSE, b"\x03\xe8"))
        self.assertTrue(ws.closed())
        ws.sock.close()

    def test_bytes_the_browser_sends_before_the_101_reach_the_backend(self):
        sock = self.rig.browser().sock
        ws = WsClient(sock)
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        sock.sendall(("GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, Upgrade\r\n"
                      f"Upgrade: websocket\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                     .encode() + frame(OP_TEXT, b"early", mask=True))
        status, headers = ws.read_head()
        self.assertEqual(status, "HTTP/1.1 101 Switching Protocols")
        self.assertEqual(ws.recv(), (OP_TEXT, b"early"))
        sock.close()


class FlowControlTest(TunnelTest):
    def rss_kib(self):
        with open(f"/proc/{self.rig.webkvd.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def test_a_side_that_stops_reading_stops_the_other_side(self):
        ws, _ = self.open()
        ws.send(b"stall 4")  # the backend reads nothing for a while
        before = self.rss_kib()
        sent = [0]

        def flood():
            try:
                for _ in range(STALL_FLOOD_FRAMES):
                    ws.send(BIG_FRAME, OP_BINARY)
                    sent[0] += len(BIG_FRAME)
            except OSError:
                pass
        threading.Thread(target=flood, daemon=True).start()
        time.sleep(2)
        # The browser could not send it all: webkvd stopped reading from it.
        self.assertLess(sent[0], STALL_FLOOD_FRAMES * len(BIG_FRAME))
        self.assertLess(self.rss_kib() - before, STALL_RSS_GROWTH_KIB)
        ws.sock.close()


class CrossSiteTest(TunnelTest):
    def test_upgrade_from_another_site_is_refused_and_never_forwarded(self):
        own = f"http://127.0.0.1:{self.rig.port}"
        cases = [
            ("other origin, GET", "GET", [("Origin", "http://evil.example")], False),
            ("other origin, POST", "POST", [("Origin", "http://evil.example")], False),
            ("other origin, unknown method", "FOO", [("Origin", "http://evil.example")], False),
            ("cross-site fetch metadata", "GET", [("Sec-Fetch-Site", "cross-site"), ("Origin", own)], False),
            ("upgrade token in a list", "GET", [("Origin", "http://evil.example")], False),
            ("null origin", "GET", [("Origin", "null")], False),
            ("own origin", "GET", [("Origin", own)], True),
            ("no origin (not a page)", "GET", [], True),
        ]
        for name, method, headers, passes in cases:
            with self.subTest(name):
                before = len(self.backend.seen())
                b = self.rig.browser()
                connection = "keep-alive, Upgrade" if "list" in name else "Upgrade"
                lines = [f"{method} /ws HTTP/1.1", f"Host: 127.0.0.1:{self.rig.port}", f"Connection: {connection}",
                         "Upgrade: WebSocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                         "Sec-WebSocket-Version: 13", *(f"{n}: {v}" for n, v in headers)]
                b.send(("\r\n".join(lines) + "\r\n\r\n").encode())
                if passes:
                    self.assertTrue(b.read_head()[0].startswith("HTTP/1.1 101 "))
                    self.assertEqual(len(self.backend.seen()), before + 1)
                else:
                    self.assertEqual(b.read_to_close(), FORBIDDEN)
                    self.assertEqual(len(self.backend.seen()), before)
                b.close()
        # The refusals opened no backend connection at all: only the two that passed did.
        self.assertEqual(self.backend.connection_count(), 2)

    def test_other_site_plain_request_still_reaches_the_backend(self):
        b = self.rig.browser()
        b.get("/page", headers=(("Origin", "http://evil.example"), ("Content-Length", "0")), method="POST")
        self.assertEqual(b.read_reply().body, b"plain")
        b.close()


class NotATunnelTest(TunnelTest):
    def test_upgrades_that_do_not_become_tunnels(self):
        # (name, request headers besides Host, body, what the backend must see)
        cases = [
            ("other protocol", [("Connection", "Upgrade"), ("Upgrade", "h2c"), ("Content-Length", "0")], b""),
            ("websocket with a body", [("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                       ("Content-Length", "4")], b"data"),
            ("upgrade header without the token", [("Upgrade", "websocket"), ("Content-Length", "0")], b""),
        ]
        for name, headers, body in cases:
            with self.subTest(name):
                b = self.rig.browser()
                lines = ["POST /page HTTP/1.1", "Host: localhost", *(f"{n}: {v}" for n, v in headers)]
                b.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
                reply = b.read_reply()
                self.assertEqual((reply.status, reply.body), (200, b"plain"))
                req = self.backend.seen()[-1]
                self.assertIsNone(req.header("Upgrade"))
                self.assertEqual(req.header("Connection"), "keep-alive")
                b.close()

    def test_refused_upgrade_is_relayed_and_its_link_not_reused(self):
        b = self.rig.browser()
        ws = WsClient(b.sock)
        status, headers, _ = ws.handshake("/refuse")
        self.assertEqual(status, "HTTP/1.1 403 Forbidden")
        self.assertEqual(ws.reader._exact(int(headers["content-length"])), b"not here")
        self.assertTrue(self.backend.wait_closed(self.backend.seen()[-1].conn_id))
        b.close()

    def test_switch_to_a_protocol_not_asked_for_fails(self):
        for name, asked in (("unasked", False), ("h2c for a websocket request", True)):
            with self.subTest(name):
                b = self.rig.browser()
                if asked:
                    b.send(b"GET /switch HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                           b"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
                else:
                    b.get("/switch")
                self.assertEqual(b.read_to_close(), FAILED)
                b.close()

    def test_local_routes_do_not_upgrade(self):
        b = self.rig.browser()
        b.send(b"GET /_api/x HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        status, _ = b.read_head()
        self.assertFalse(status.startswith("HTTP/1.1 101"), status)
        self.assertEqual(self.backend.seen(), [])
        b.close()


class TunnelLimitsTest(TunnelTest):
    # Head time-out 1 s: a tunnel must outlive it.  Two connections per address.
    env = {"WEBKVD_HEAD_TIMEOUT": "1", "WEBKVD_TUNNEL_IDLE": "4", "WEBKVD_MAX_PER_ADDRESS": "2"}

    def test_tunnels_take_slots_outlive_the_head_time_out_and_close_when_idle(self):
        first, _ = self.open()
        second, _ = self.open()
        # A third connection from the same address is closed before a byte is read.
        third = self.rig.browser()
        third.get("/page")
        self.assertEqual(third.read_to_close(), b"")
        third.close()
        time.sleep(2.5)  # idle past the head time-out, within the tunnel's idle time
        for ws in (first, second):
            ws.send(b"still here")
            self.assertEqual(ws.recv(), (OP_TEXT, b"still here"))
        started = time.monotonic()
        self.assertTrue(first.closed())  # idle for WEBKVD_TUNNEL_IDLE: closed
        self.assertLess(time.monotonic() - started, 4 + 3)
        self.assertTrue(self.backend.wait_closed(self.backend.seen()[0].conn_id))
        first.sock.close()
        second.sock.close()


class TunnelNotEvictedTest(TunnelTest):
    # Two tunnels are four connections (each with its backend side).
    env = {"WEBKVD_MAX_CONNECTIONS": "4", "WEBKVD_MAX_PER_ADDRESS": "4"}

    def test_tunnels_are_not_closed_to_make_room(self):
        tunnels = [self.open()[0] for _ in range(2)]
        extra = socket.create_connection(("127.0.0.1", self.rig.port), timeout=5)
        self.assertEqual(read_to_close(extra), b"")  # no idle connection to close: the new one goes
        extra.close()
        for ws in tunnels:
            ws.send(b"ok")
            self.assertEqual(ws.recv(), (OP_TEXT, b"ok"))
            ws.sock.close()


if __name__ == "__main__":
    unittest.main()
