"""Bounds that must hold against several clients and addresses together, as
an attacker on the LAN tries them: the body budget (a share per client, a
reserve for the host itself, nothing taken before a request is admitted),
connection slots (a share per address, the oldest idle keep-alive making
room), the minimum pace of streamed bodies; and the replies' framing and
transport: 100 Continue only after admission, HTTP/1.0 clients never
chunked, TLS 1.2 with forward secrecy and AEAD only, HSTS on HTTPS.

Other clients come from other loopback addresses (all of 127/8 is this
host's loopback); webkvd listens on 127.0.0.1, so only that address counts
as the host itself."""

import concurrent.futures
import json
import os
import select
import socket
import ssl
import threading
import time
import unittest

from support.api_http import API_HEAD, SILENT_SCRIPT, encode, nothing_pending, parse_chunked, read_all, read_some
from support.fake_backend import Browser, FakeBackend, Reply
from support.fake_store import FakeStore, standard_reply
from support.health import settle
from support.upload_http import BOUNDARY, post_head
from support.webkvd_process import Sandbox, Webkvd, exchange, field, free_port, make_certificate, wait_for_port

HOST = "127.0.0.1"
LARGEST_BODY = 16 * 1024 * 1024
WAIT_S = 20
CLOSE_WAIT_S = 10
QUIET_S = 1.0
HEAD_TIMEOUT_S = 2
LONG_HEAD_TIMEOUT_S = 120
CHECK_PATH = "/login/check"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
FIELD_WRITE = {"method": "noop", "id": 5, "fields": {"net.addr": "192.168.1.50"}}
TOO_SLOW_LINE = "request body slower than the minimum rate, closed"
EVICTED_LINE = "idle keep-alive connection closed to make room"


def connect(port, source=None, timeout=WAIT_S):
    return socket.create_connection((HOST, port), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def closed_soon(sock, wait=CLOSE_WAIT_S):
    """(closed, bytes): whether the server closed sock within wait, and what it sent before."""
    sock.settimeout(wait)
    got = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return True, got
            got += piece
    except ConnectionResetError:
        return True, got
    except socket.timeout:
        return False, got


def still_open(socks, wait):
    """For each socket, whether the server kept it open and silent for
    `wait` seconds; the sockets are watched together, so the time passes once."""
    deadline = time.monotonic() + wait
    quiet = {sock: True for sock in socks}
    watched = list(socks)
    while watched:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        readable, _, _ = select.select(watched, [], [], left)
        for sock in readable:
            quiet[sock] = False  # something came: a reply or the close
            watched.remove(sock)
    return [quiet[sock] for sock in socks]


def request(method, path, body=b"", headers=(), proto="HTTP/1.1", length=None):
    body = encode(body)
    lines = [f"{method} {path} {proto}", "Host: 127.0.0.1", *headers,
             f"Content-Length: {len(body) if length is None else length}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Server:
    """webkvd in a sandbox with a fake store, a silent script and, when given,
    a backend; env adds to its environment."""

    def __init__(self, test, env=None, backend=None, log_level=None, https=False):
        self.box = Sandbox()
        test.addCleanup(self.box.cleanup)
        self.store = FakeStore(standard_reply).start(self.box.env["LARKD_SOCKET"])
        test.addCleanup(self.store.stop)
        path = os.path.join(self.box.scripts, "noop")
        with open(path, "w") as f:
            f.write(SILENT_SCRIPT)
        os.chmod(path, 0o755)
        with open(os.path.join(self.box.www, "a.txt"), "w") as f:
            f.write("hello\n")
        self.port = free_port()
        args = ["-p", f"{HOST}:{self.port}", "-w", self.box.www]
        if backend is not None:
            args += ["-r", backend.address]
        if log_level is not None:
            args += ["-l", str(log_level)]
        self.https_port = None
        if https:
            self.https_port = free_port()
            pem, _, _ = make_certificate(self.box.dir)
            args += ["-s", f"{HOST}:{self.https_port}", "-c", pem]
        self.proc = Webkvd(args, dict(self.box.env, **(env or {})))
        test.addCleanup(self.proc.stop)
        for port in (self.port, self.https_port):
            assert port is None or wait_for_port(port), "webkvd did not listen"

    def wait_line(self, text, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.proc.read_lines(1, timeout=max(0.0, deadline - time.monotonic()))
            if not got:
                break
            if text in got[0]:
                return got[0]
        raise AssertionError(f"webkvd wrote no line with {text!r}")

    def write_fields(self, source=None, headers=()):
        """A field write; the head of its reply (the call then waits for its script)."""
        with connect(self.port, source) as s:
            s.sendall(request("POST", "/_api/", FIELD_WRITE, headers))
            return read_some(s, b"\r\n\r\n")

    def post_result(self, body=b"done", source=None):
        return exchange_from(self.port, request("POST", "/_resp/1", body), source)


def exchange_from(port, data, source=None):
    with connect(port, source) as s:
        s.sendall(data)
        return read_all(s)


def hold_head(test, port, source, path="/index.html", length=LARGEST_BODY, headers=()):
    """A request head announcing a body that never comes; the open socket."""
    s = connect(port, source)
    test.addCleanup(s.close)
    s.sendall(request("POST", path, headers=headers, length=length))
    return s


class BodyBudget(unittest.TestCase):
    def test_one_address_holds_one_body_and_others_still_write(self):
        srv = Server(self)
        attacker = "127.0.0.2"
        heads = [hold_head(self, srv.port, attacker) for _ in range(4)]
        # The first holds its share; the rest are refused at once, not held.
        replies = [closed_soon(s, QUIET_S * 2) for s in heads]
        self.assertEqual(replies[0], (False, b""))
        for closed, got in replies[1:]:
            self.assertTrue(closed)
            self.assertTrue(got.startswith(b"HTTP/1.1 503 "), got[:100])
        # Others are served meanwhile: another address's field write, and a
        # script's result from the host.
        self.assertEqual(srv.write_fields("127.0.0.3"), API_HEAD)
        self.assertTrue(srv.post_result().startswith(b"HTTP/1.1 200 OK"))
        # A renewed attack from the same address gets no further.
        again = hold_head(self, srv.port, attacker)
        closed, got = closed_soon(again)
        self.assertTrue(closed and got.startswith(b"HTTP/1.1 503 "), got[:100])
        self.assertEqual(srv.write_fields("127.0.0.3"), API_HEAD)

    def test_the_host_keeps_a_reserve_no_client_can_take(self):
        srv = Server(self)
        # Three addresses take what clients on the network may hold together.
        holders = [hold_head(self, srv.port, a) for a in ("127.0.0.2", "127.0.0.3", "127.0.0.4")]
        self.assertEqual(still_open(holders, QUIET_S), [True] * len(holders))
        late = hold_head(self, srv.port, "127.0.0.5")
        closed, got = closed_soon(late)
        self.assertTrue(closed and got.startswith(b"HTTP/1.1 503 "), got[:100])
        # The host still posts a script's result of the largest size.
        reply = srv.post_result(b"r" * LARGEST_BODY)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:100])
        # The shares come back with the connections.
        for s in holders:
            s.close()
        self.assertTrue(settle(lambda: srv.write_fields("127.0.0.5") == API_HEAD))


class Login:
    """The backend's check: "good" sessions allowed at once, "slow" ones after
    a delay, anonymous requests refused once the test opens the gate."""

    SLOW_S = 1.5

    def __init__(self):
        self.gate = threading.Event()
        self.backend = FakeBackend(self.answer)

    def answer(self, req):
        if req.target != CHECK_PATH:
            return Reply.ok(b"backend page")
        cookie = req.header("Cookie") or ""
        allow = Reply.ok(b"", status="204 No Content")
        if "s=good" in cookie:
            return allow
        if "s=slow" in cookie:
            return Reply.slowly(self.SLOW_S, allow)
        return Reply.after(self.gate, Reply.ok(b"log in\n", status="401 Unauthorized"))


class Admission(unittest.TestCase):
    def setUp(self):
        self.login = Login()
        self.addCleanup(self.login.backend.stop)
        self.addCleanup(self.login.gate.set)
        self.srv = Server(self, {"WEBKVD_AUTH_URL": CHECK_PATH}, backend=self.login.backend)

    def test_requests_waiting_for_the_check_hold_no_budget_and_get_no_continue(self):
        srv = self.srv
        # The host itself may use the whole budget: four such heads would take it all.
        anonymous = [hold_head(self, srv.port, None, "/_api/", headers=["Expect: 100-continue"])
                     for _ in range(4)]
        self.login.backend.wait_requests(4)
        for s in anonymous:
            self.assertTrue(nothing_pending(s), "100 Continue before the check answered")
        # Logged-in writes and scripts' results are served meanwhile.
        for source in (None, "127.0.0.3"):
            self.assertEqual(srv.write_fields(source, ["Cookie: s=good"]), API_HEAD)
        self.assertTrue(srv.post_result(b"r" * LARGEST_BODY).startswith(b"HTTP/1.1 200 OK"))
        # The refusal is the only answer: never a 100 Continue before it.
        self.login.gate.set()
        for s in anonymous:
            got = read_all(s)
            self.assertTrue(got.startswith(b"HTTP/1.1 401 "), got[:100])

    def test_continue_comes_only_once_the_check_has_allowed(self):
        cases = [
            # (name, extra headers, what the client gets first, after how long at least)
            ("allowed after a delay", ["Cookie: s=slow"], CONTINUE, Login.SLOW_S - 0.3),
            ("allowed at once", ["Cookie: s=good"], CONTINUE, 0),
            ("another site's page", ["Cookie: s=good", "Origin: http://evil.example"], b"HTTP/1.1 403 ", 0),
        ]
        body = encode(FIELD_WRITE)
        for name, headers, first, not_before in cases:
            with self.subTest(name):
                start = time.monotonic()
                with connect(self.srv.port) as s:
                    s.sendall(request("POST", "/_api/", headers=[*headers, "Expect: 100-continue"],
                                      length=len(body)))
                    got = s.recv(len(first))
                    self.assertEqual(got, first)
                    self.assertGreaterEqual(time.monotonic() - start, not_before)
                    if first == CONTINUE:
                        s.sendall(body)
                        self.assertEqual(read_some(s, b"\r\n\r\n"), API_HEAD)


class Slots(unittest.TestCase):
    def test_five_addresses_at_their_share_leave_a_sixth_served(self):
        max_connections = 16
        share = max_connections // 8
        srv = Server(self, {"WEBKVD_MAX_CONNECTIONS": str(max_connections),
                            "WEBKVD_HEAD_TIMEOUT": str(LONG_HEAD_TIMEOUT_S)})
        for n in range(2, 7):
            source = f"127.0.0.{n}"
            held = [connect(srv.port, source) for _ in range(share)]
            for s in held:
                self.addCleanup(s.close)
            extra = connect(srv.port, source)
            self.addCleanup(extra.close)
            self.assertTrue(closed_soon(extra)[0], f"{source} held more than its share")
        for source in ("127.0.0.7", None):
            reply = exchange_from(srv.port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", source)
            self.assertTrue(reply.endswith(b"hello\n"), reply[:100])

    def test_a_full_table_closes_the_oldest_idle_keep_alive_connection(self):
        backend = FakeBackend(lambda req: Reply.ok(b"proxied"))
        self.addCleanup(backend.stop)
        srv = Server(self, {"WEBKVD_MAX_CONNECTIONS": "5", "WEBKVD_MAX_PER_ADDRESS": "5",
                            "WEBKVD_HEAD_TIMEOUT": str(LONG_HEAD_TIMEOUT_S)}, backend=backend, log_level=1)
        idle = []
        for _ in range(2):  # the older one first
            b = Browser(srv.port)
            self.addCleanup(b.close)
            b.get("/p")
            self.assertEqual(b.read_reply().body, b"proxied")
            idle.append(b)
            time.sleep(0.1)
        # The table holds the two browsers and the backend link parked for
        # them; silent connections fill it.
        links = backend.connection_count()
        silent = [connect(srv.port) for _ in range(5 - 2 - links)]
        for s in silent:
            self.addCleanup(s.close)
        newcomer = Browser(srv.port)
        self.addCleanup(newcomer.close)
        newcomer.get("/p")
        self.assertEqual(newcomer.read_reply().body, b"proxied")
        srv.wait_line(EVICTED_LINE)
        self.assertTrue(idle[0].closed(), "the oldest idle connection was not the one closed")
        idle[1].get("/p")
        self.assertEqual(idle[1].read_reply().body, b"proxied")
        # Connections that are not idle keep-alive ones are never taken.
        for s in silent:
            self.assertTrue(nothing_pending(s))


class BodyRate(unittest.TestCase):
    """Streamed bodies must average WEBKVD_MIN_BODY_RATE bytes per second over
    each head time-out (here 2 s)."""

    TRICKLE_EVERY_S = 0.25  # a byte each time: 4 bytes/s, never a stall

    def trickle(self, port, head, seconds):
        """Sends head, then a byte every TRICKLE_EVERY_S; the seconds until
        the server closed, or None when it kept the connection for `seconds`."""
        s = connect(port)
        self.addCleanup(s.close)
        s.sendall(head)
        start = time.monotonic()
        s.settimeout(self.TRICKLE_EVERY_S)
        while time.monotonic() - start < seconds:
            try:
                s.sendall(b"x")
                if s.recv(65536) == b"":
                    return time.monotonic() - start
            except socket.timeout:
                pass
            except OSError:
                return time.monotonic() - start
        return None

    def test_a_trickled_body_is_ended(self):
        backend = FakeBackend(lambda req: Reply.ok(b"proxied"))
        self.addCleanup(backend.stop)
        srv = Server(self, {"WEBKVD_HEAD_TIMEOUT": str(HEAD_TIMEOUT_S)}, backend=backend, log_level=1)
        upload_head = post_head("/_upload", 100000) + (
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"slow.bin\"\r\n\r\n").encode()
        cases = [("upload", upload_head),
                 ("body relayed to the backend", request("POST", "/relayed", length=100000)),
                 ("chunked body relayed to the backend",
                  b"POST /relayed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n")]
        # The three trickle at the same time: each is judged on its own
        # connection, and the rule's seconds pass once, not three times.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            took = list(pool.map(lambda case: self.trickle(srv.port, case[1], HEAD_TIMEOUT_S * 4), cases))
        for (name, _), seconds in zip(cases, took):
            with self.subTest(name):
                self.assertIsNotNone(seconds, "a body at 4 bytes/s was never ended")
                srv.wait_line(TOO_SLOW_LINE)
        # Nothing of the cut upload stays behind, and others are served.
        self.assertTrue(settle(lambda: os.listdir(srv.box.upload) == []), os.listdir(srv.box.upload))
        self.assertTrue(exchange(srv.port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"hello\n"))

    def test_no_floor_when_the_minimum_is_0(self):
        srv = Server(self, {"WEBKVD_HEAD_TIMEOUT": str(HEAD_TIMEOUT_S), "WEBKVD_MIN_BODY_RATE": "0"})
        head = post_head("/_upload", 100000) + (
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"slow.bin\"\r\n\r\n").encode()
        self.assertIsNone(self.trickle(srv.port, head, HEAD_TIMEOUT_S * 3))

    def test_unusable_values_stop_the_start(self):
        cases = [("WEBKVD_MIN_BODY_RATE", v) for v in ("1k", "-1", " 5", "fast")] + \
                [("WEBKVD_HSTS", v) for v in ("1y", "-1", "316224001", "max-age=5")]
        for name, value in cases:
            with self.subTest(variable=name, value=value):
                box = Sandbox()
                self.addCleanup(box.cleanup)
                proc = Webkvd(["-p", f"{HOST}:{free_port()}", "-w", box.www], dict(box.env, **{name: value}))
                self.assertEqual(proc.wait(), 1)
                out = proc.rest_of_output()
                self.assertIn(name, out)
                self.assertIn(value, out)
                proc.stop()


class Http10(unittest.TestCase):
    """An HTTP/1.0 client knows no chunked coding: a reply that would be
    chunked is framed by the close."""

    def check_close_framed(self, reply):
        head, _, body = reply.partition(b"\r\n\r\n")
        text = head.decode("latin-1")
        self.assertIsNone(field(text, "Transfer-Encoding"), text)
        self.assertEqual(field(text, "Connection"), "close", text)
        return body

    def test_chunked_routes_answer_http_1_0_framed_by_the_close(self):
        backend = FakeBackend(lambda req: Reply.chunked([b"first ", b"second"]))
        self.addCleanup(backend.stop)
        srv = Server(self, backend=backend)
        cases = [
            ("key listing", b"GET /_api/net. HTTP/1.0\r\n\r\n", lambda body: json.loads(body)),
            ("key listing asking for keep-alive", b"GET /_api/net. HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             lambda body: json.loads(body)),
            ("script result", request("POST", "/_resp/9", b"done", proto="HTTP/1.0"),
             lambda body: self.assertEqual(body, b'{"result":-1}\n')),
            ("proxied chunked reply, keep-alive asked for",
             b"GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
             lambda body: self.assertEqual(body, b"first second")),
        ]
        for name, data, check in cases:
            with self.subTest(name):
                with connect(srv.port) as s:
                    s.sendall(data)
                    closed, got = closed_soon(s)
                self.assertTrue(closed, "the connection stayed open after a close-framed reply")
                check(self.check_close_framed(got))
        # HTTP/1.1 clients still get chunks.
        head, chunks, ended = parse_chunked(exchange(srv.port, b"GET /_api/net. HTTP/1.1\r\nHost: x\r\n\r\n"))
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertTrue(ended)

    def test_head_request_keeps_no_coding(self):
        srv = Server(self)
        got = exchange(srv.port, b"HEAD /_api/net. HTTP/1.0\r\n\r\n")
        head = got.partition(b"\r\n\r\n")[0].decode("latin-1")
        self.assertIsNone(field(head, "Transfer-Encoding"), head)


def tls12_only(ciphers):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
    return ctx


def handshake(port, ctx):
    """The cipher agreed on, or None when the handshake fails."""
    try:
        with socket.create_connection((HOST, port), timeout=WAIT_S) as raw:
            with ctx.wrap_socket(raw) as s:
                return s.cipher()[0]
    except (ssl.SSLError, ConnectionResetError):
        return None


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = FakeBackend(lambda req: Reply.ok(b"proxied"))

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()

    def test_tls_1_2_offers_forward_secrecy_with_aead_only(self):
        srv = Server(self, https=True, backend=self.backend)
        refused = ["AES128-SHA", "AES256-SHA256", "AES128-GCM-SHA256", "AES256-GCM-SHA384",
                   "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256",
                   "AES128-SHA:AES256-SHA:AES128-SHA256:ECDHE-RSA-AES256-SHA"]
        for ciphers in refused:
            with self.subTest(offered=ciphers):
                self.assertIsNone(handshake(srv.https_port, tls12_only(ciphers)))
        taken = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"]
        for ciphers in taken:
            with self.subTest(offered=ciphers):
                self.assertEqual(handshake(srv.https_port, tls12_only(ciphers)), ciphers)
        # The server's order wins over the client's.
        self.assertEqual(handshake(srv.https_port, tls12_only(
            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA")),
            "ECDHE-RSA-AES128-GCM-SHA256")
        # TLS 1.3 as before.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection((HOST, srv.https_port), timeout=WAIT_S) as raw:
            with ctx.wrap_socket(raw) as s:
                self.assertEqual(s.version(), "TLSv1.3")

    def test_hsts_on_https_replies_only(self):
        srv = Server(self, {"WEBKVD_HSTS": "600"}, https=True, backend=self.backend)
        requests = [("file", b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    ("proxied", b"GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    ("missing file", b"GET /_root/none.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
                    ("key listing", b"GET /_api/net. HTTP/1.1\r\nHost: x\r\n\r\n")]
        for name, data in requests:
            with self.subTest(name):
                b = Browser(srv.https_port, tls=True)
                b.send(data)
                head = b.read_head()
                b.close()
                self.assertIn("Strict-Transport-Security: max-age=600", head[1])
                plain = exchange(srv.port, data).partition(b"\r\n\r\n")[0].decode("latin-1")
                self.assertIsNone(field(plain, "Strict-Transport-Security"), plain)
        # Unset, no header.
        srv = Server(self, https=True, backend=self.backend)
        b = Browser(srv.https_port, tls=True)
        b.send(requests[0][1])
        self.assertFalse(any(l.lower().startswith("strict-transport-security") for l in b.read_head()[1]))
        b.close()


if __name__ == "__main__":
    unittest.main()
