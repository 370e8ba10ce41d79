"""The status page and the reload: /_status counts a scripted mix of requests
exactly, in JSON and in the Prometheus text format; it is the host's own
unless the access check protects it; WEBKVD_STATUS=off hands the path to the
backend.  SIGHUP swaps the certificate under open connections, keeps the old
one when the new file is broken, and reopens the access log; in daemon mode
the supervisor passes it on, and the page shows the child's restarts."""

import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import time
import unittest

from support.fake_backend import FakeBackend, Reply
from support.fake_store import FakeStore
from support.upload_http import BOUNDARY, form, part
from support.webkvd_process import (WAIT_S, WEBKVD, Sandbox, Webkvd, field, free_port, make_certificate,
                                    status, unchunk, wait_for_port)
from test_daemon import become_subreaper, kill_all_with, processes_with, stat_of, wait_until

SILENT_SCRIPT = "#!/bin/sh\nexit 0\n"
# Pages asked for while a write's completion may still be on its way.
PAGE_TRIES = 3
OTHER_HOST = "127.0.0.2"  # another machine to the server listening on 127.0.0.1
# Every reply class the page counts, per route.
CLASSES = ("1xx", "2xx", "3xx", "4xx", "5xx", "other")
NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


class Client:
    """Raw HTTP exchanges that keep count of every byte sent and received,
    so the page's byte totals can be checked exactly."""

    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host = port, host
        self.sent = self.received = self.connections = 0

    def open(self, source=None, context=None):
        sock = socket.create_connection((self.host, self.port), timeout=WAIT_S,
                                        source_address=(source, 0) if source else None)
        self.connections += 1
        return context.wrap_socket(sock) if context else sock

    def send(self, sock, data):
        sock.sendall(data)
        self.sent += len(data)

    def read_to_close(self, sock):
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        self.received += len(data)
        sock.close()
        return data

    def request(self, method, path, body=b"", headers=(), source=None):
        """One request on its own connection, read to the close: (status, head, body)."""
        sock = self.open(source)
        head = f"{method} {path} HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in headers)
        if body or method not in ("GET", "HEAD"):
            head += f"Content-Length: {len(body)}\r\n"
        self.send(sock, head.encode() + b"\r\n" + body)
        data = self.read_to_close(sock)
        head, _, rest = data.partition(b"\r\n\r\n")
        return status(head.decode()), head.decode(), rest

    def page(self, query=""):
        """(head, body, bytes of the whole reply) of the status page."""
        code, head, body = self.request("GET", "/_status" + query)
        assert code == 200, head
        return head, body, len(head) + len(b"\r\n\r\n") + len(body)


def parse_prometheus(text):
    """{name: {"help", "type", "samples": [(labels dict, value)]}} from the
    text format 0.0.4, failing on any line that is not well formed."""
    metrics, current = {}, None
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            kind, name, rest = line[2:6], *line[7:].split(" ", 1)
            assert NAME.fullmatch(name), line
            m = metrics.setdefault(name, {"help": None, "type": None, "samples": []})
            m["help" if kind == "HELP" else "type"] = rest
            current = name
            continue
        assert line and not line.startswith("#"), repr(line)
        brace = line.find("{")
        if brace >= 0:
            name, close = line[:brace], line.rindex("}")
            labels_text, value = line[brace + 1:close], line[close + 1:]
            labels = dict(LABEL.findall(labels_text))
            assert ",".join(f'{k}="{v}"' for k, v in LABEL.findall(labels_text)) == labels_text, line
        else:
            name, value = line.split(" ", 1)
            labels = {}
        assert value.startswith(" ") or brace < 0, line
        number = float(value.strip())
        # A sample belongs to the metric whose HELP and TYPE came last (a
        # histogram's series add _bucket, _sum and _count).
        base = name
        if current and name != current and name.startswith(current) and \
                name[len(current):] in ("_bucket", "_sum", "_count"):
            base = current
        assert base == current, f"{name} without its own HELP/TYPE"
        metrics[base]["samples"].append((name, labels, number))
    return metrics


def der_of(pem_path):
    with open(pem_path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Device:
    """webkvd with a fake store, a fake backend, a silent script and an upload
    directory; optionally HTTPS and an access log."""

    def __init__(self, test, env=None, tls_pem=None, backend_handler=None, log_level="0"):
        self.box = Sandbox()
        test.addCleanup(self.box.cleanup)
        self.store = FakeStore().start(self.box.env["LARKD_SOCKET"])
        test.addCleanup(self.store.stop)
        self.backend = FakeBackend(backend_handler)
        test.addCleanup(self.backend.stop)
        with open(os.path.join(self.box.scripts, "noop"), "w") as f:
            f.write(SILENT_SCRIPT)
        os.chmod(os.path.join(self.box.scripts, "noop"), 0o755)
        self.port = free_port()
        args = ["-p", f"127.0.0.1:{self.port}", "-w", self.box.www, "-r", self.backend.address, "-l", log_level]
        if tls_pem:
            self.tls_port = free_port()
            args += ["-s", f"127.0.0.1:{self.tls_port}", "-c", tls_pem]
        self.proc = Webkvd(args, dict(self.box.env, **(env or {})))
        test.addCleanup(self.proc.stop)
        assert wait_for_port(self.port), "webkvd did not listen"
        assert self.store.forget_connections(1), "webkvd did not check the store socket"
        self.client = Client(self.port)

    def wait_for_line(self, text):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            for line in self.proc.read_lines(1, timeout=max(0.0, deadline - time.monotonic())):
                if text in line:
                    return line
        raise AssertionError(f"no line with {text!r}")


def replies(page):
    return {(r, k): n for r, by in page["requests"]["replies_total"].items() for k, n in by.items()}


class PageCounts(unittest.TestCase):
    def setUp(self):
        self.dev = Device(self)

    def test_counters_equal_a_scripted_mix(self):
        c = self.dev.client
        _, body, first_reply = c.page()
        before = json.loads(body)
        # From the first page's making on: its reply goes out after it.
        c.sent, c.received, c.connections = 0, first_reply, 0

        expected = {}

        def expect(route, klass, n=1):
            expected[(route, klass)] = expected.get((route, klass), 0) + n

        expect("status", "2xx")

        for path, route, code in [("/index.html", "web_file", 200), ("/_root/index.html", "root", 200),
                                  ("/_root/none.html", "root", 404), ("/elsewhere", "proxy", 200),
                                  ("/again", "proxy", 200), ("/_api/prefix", "api", 200),
                                  ("/_api/other", "api", 200)]:
            self.assertEqual(c.request("GET", path)[0], code, path)
            expect(route, f"{code // 100}xx")
        upload = form(part("f", b"x" * 1000))
        code, head, _ = c.request("POST", "/_upload", upload,
                                  [("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")])
        self.assertEqual(code, 200, head)
        expect("upload", "2xx")
        # Refused: another machine asks for the page and posts a result.
        self.assertEqual(c.request("GET", "/_status", source=OTHER_HOST)[0], 403)
        expect("status", "4xx")
        self.assertEqual(c.request("POST", "/_resp/9", source=OTHER_HOST)[0], 403)
        expect("resp", "4xx")
        self.assertEqual(c.request("DELETE", "/_status")[0], 405)
        expect("status", "4xx")

        # A call waits for its result: the page lists it with detail=1.
        waiter = c.open()
        call = json.dumps({"method": "noop", "id": 77}).encode()
        c.send(waiter, b"POST /_api/ HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n%s" % (len(call), call))
        head = b""
        while b"\r\n\r\n" not in head:
            head += waiter.recv(4096)
        c.received += len(head)
        # The waiter's head may still count as being written when the page is
        # served in the same turn as that write's completion: ask once more.
        for _ in range(PAGE_TRIES):
            _, body, _ = c.page("?detail=1")
            expect("status", "2xx")
            during = json.loads(body)
            if during["connections"]["by_state"]["waiting"] == 2:
                break
        self.assertEqual(during["calls"]["pending"], 1)
        [waiting] = during["calls"]["waiting"]
        self.assertEqual((waiting["id"], waiting["method"]), (77, "noop"))
        self.assertLess(waiting["age_seconds"], WAIT_S)
        self.assertEqual(during["connections"]["by_state"]["waiting"], 2, during["connections"])
        self.assertEqual(c.request("POST", "/_resp/77", b"done")[0], 200)
        expect("resp", "2xx")
        self.assertIn(b"done", unchunk(head.partition(b"\r\n\r\n")[2] + c.read_to_close(waiter)))
        expect("api", "2xx")

        time.sleep(0.2)  # the last replies written out
        _, body, last_reply = c.page()
        after = json.loads(body)
        got = {k: replies(after)[k] - replies(before)[k] for k in replies(after)}
        want = {(r, k): expected.get((r, k), 0) for (r, k) in got}
        self.assertEqual(got, want)
        self.assertEqual(after["calls"]["pending"], 0)
        self.assertEqual(after["connections"]["accepted_total"] - before["connections"]["accepted_total"],
                         c.connections)
        # Bytes in: everything sent, this page's request included; out:
        # everything read, the first page included, this one not yet.
        self.assertEqual(after["requests"]["bytes_in_total"] - before["requests"]["bytes_in_total"], c.sent)
        self.assertEqual(after["requests"]["bytes_out_total"] - before["requests"]["bytes_out_total"],
                         c.received - last_reply)
        store = after["store"]
        self.assertEqual(store["round_trips_total"] - before["store"]["round_trips_total"], 2)
        self.assertEqual(store["failures_total"], {})
        self.assertEqual(sum(store["latency"]["counts"]), store["round_trips_total"])
        self.assertGreater(store["latency_p99_us"], 0)
        self.assertGreaterEqual(store["latency_p99_us"], store["latency_p50_us"])
        backend = after["backend"]
        self.assertEqual((backend["opened_total"], backend["reused_total"], backend["busy"], backend["failed_total"]),
                         (1, 1, 0, 0))
        self.assertEqual(backend["idle"], 1)
        self.assertEqual(after["connections"]["open"], 1)  # the page's own
        self.assertEqual(after["connections"]["top_addresses"], {"127.0.0.1": 1})
        self.assertEqual(after["budgets"]["body_bytes"], 0)
        self.assertGreater(after["budgets"]["upload_free_bytes"], after["budgets"]["upload_reserve_bytes"])

    def test_prometheus_text(self):
        c = self.dev.client
        self.assertEqual(c.request("GET", "/elsewhere")[0], 200)
        head, body, _ = c.page("?format=prometheus")
        self.assertEqual(field(head, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        metrics = parse_prometheus(body.decode())
        for name, m in metrics.items():
            with self.subTest(name):
                self.assertTrue(name.startswith("webkvd_"))
                self.assertTrue(m["help"])
                self.assertIn(m["type"], ("counter", "gauge", "histogram"))
                if m["type"] == "counter":
                    self.assertTrue(name.endswith("_total"))
        self.assertEqual(len([n for n in body.decode().splitlines() if n.startswith("# TYPE ")]), len(metrics))
        proxied = [v for n, labels, v in metrics["webkvd_requests_replies_total"]["samples"]
                   if labels == {"route": "proxy", "class": "2xx"}]
        self.assertEqual(proxied, [1])
        [(_, _, version)] = metrics["webkvd_server_version_info"]["samples"]
        self.assertEqual(version, 1)
        hist = metrics["webkvd_store_latency_seconds"]
        self.assertEqual(hist["type"], "histogram")
        buckets = [(labels["le"], v) for n, labels, v in hist["samples"] if n.endswith("_bucket")]
        self.assertEqual(buckets[-1][0], "+Inf")
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        [count] = [v for n, _, v in hist["samples"] if n.endswith("_count")]
        self.assertEqual(buckets[-1][1], count)
        # The same figures as the JSON form.
        page = json.loads(c.page()[1])
        self.assertEqual(metrics["webkvd_connections_cap"]["samples"][0][2], page["connections"]["cap"])
        self.assertEqual(metrics["webkvd_backend_opened_total"]["samples"][0][2], page["backend"]["opened_total"])

    def test_query_methods_and_other_spellings(self):
        c = self.dev.client
        cases = [
            # (method, target, status, content type or None)
            ("GET", "/_status", 200, "application/json"),
            ("GET", "/_status?format=json&detail=0", 200, "application/json"),
            ("GET", "/_status?format=prometheus", 200, "text/plain; version=0.0.4; charset=utf-8"),
            ("GET", "/_status?unknown=1&x", 200, "application/json"),
            ("HEAD", "/_status", 200, "application/json"),
            ("GET", "/_status?format=xml", 400, None),
            ("GET", "/_status?format=%70rometheus", 400, None),
            ("GET", "/_status?format=json&format=prometheus", 400, None),
            ("GET", "/_status?detail=2", 400, None),
            ("GET", "/_status?detail", 400, None),
            ("POST", "/_status", 405, None),
            ("get", "/_status", 405, None),
        ]
        for method, target, code, ctype in cases:
            with self.subTest(method=method, target=target):
                got, head, body = c.request(method, target)
                self.assertEqual(got, code, head)
                if code == 405:
                    self.assertEqual(field(head, "Allow"), "GET, HEAD")
                if ctype:
                    self.assertEqual(field(head, "Content-Type"), ctype)
                    self.assertEqual(field(head, "Cache-Control"), "no-store")
                if method == "HEAD":
                    self.assertEqual(body, b"")
                    self.assertGreater(int(field(head, "Content-Length")), 0)
                elif ctype == "application/json":
                    json.loads(body)
        # Other spellings are not the page: they go to the backend, as before.
        for path in ("/_status/", "/_STATUS", "/_status.json", "//_status"):
            with self.subTest(path=path):
                n = len(self.dev.backend.requests)
                self.assertEqual(c.request("GET", path)[0], 200)
                self.assertEqual(self.dev.backend.wait_requests(n + 1)[-1].target, path)


class PagePolicy(unittest.TestCase):
    def test_switched_off_the_path_goes_to_the_backend(self):
        dev = Device(self, env={"WEBKVD_STATUS": "off"})
        code, _, body = dev.client.request("GET", "/_status")
        self.assertEqual((code, body), (200, b"ok"))
        self.assertEqual(dev.backend.wait_requests(1)[0].target, "/_status")

    def test_a_bad_setting_stops_the_start(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        p = Webkvd(["-p", f"127.0.0.1:{free_port()}", "-w", box.www], dict(box.env, WEBKVD_STATUS="Off"))
        self.addCleanup(p.stop)
        self.assertEqual(p.wait(), 1)
        self.assertIn("WEBKVD_STATUS must be on or off: 'Off'", p.rest_of_output())

    def test_protected_by_the_access_check_instead_of_host_only(self):
        def check(req):
            if req.target == "/auth":
                return Reply.ok(b"") if req.header("Cookie") == "s=good" else Reply.ok(b"no", status="401 No")
            return Reply.ok()
        dev = Device(self, env={"WEBKVD_AUTH_URL": "/auth"}, backend_handler=check)
        c = dev.client
        cases = [(OTHER_HOST, "s=good", 200), (OTHER_HOST, "s=bad", 401), ("127.0.0.1", "s=bad", 401),
                 ("127.0.0.1", None, 401)]
        for source, cookie, code in cases:
            with self.subTest(source=source, cookie=cookie):
                headers = [("Cookie", cookie)] if cookie else []
                got, head, body = c.request("GET", "/_status", headers=headers, source=source)
                self.assertEqual(got, code, head)
                if code == 200:
                    json.loads(body)


    def test_a_protect_list_without_it_keeps_it_for_the_host(self):
        # The operator's list protects only the data API: the page is not
        # opened to the network by the check being on.
        dev = Device(self, env={"WEBKVD_AUTH_URL": "/auth", "WEBKVD_AUTH_PROTECT": "/_api/"},
                     backend_handler=lambda req: Reply.ok(b""))
        self.assertEqual(dev.client.request("GET", "/_status", source=OTHER_HOST)[0], 403)
        self.assertEqual(dev.client.request("GET", "/_status")[0], 200)
        self.assertEqual([r.target for r in dev.backend.requests], [], "the page was checked or proxied")


class ConnectionStates(unittest.TestCase):
    """The page's connections by state are counts kept as connections move:
    clients that reach each state and vanish there, by a close, a reset or a
    failed TLS handshake, leave every count where it was."""

    # More bytes than a loopback pair's socket buffers hold, so that a client
    # that does not read keeps its reply queued.
    UNREAD_BYTES = 24 * 1024 * 1024
    PER_STATE = 2
    BIG_PROXIED = "/big"

    def setUp(self):
        self.certs = Sandbox()
        self.addCleanup(self.certs.cleanup)
        pem, _, _ = make_certificate(self.certs.dir)

        def backend(req):
            if req.target != self.BIG_PROXIED:
                return Reply.ok()
            return Reply.pattern(self.UNREAD_BYTES)
        self.dev = Device(self, tls_pem=pem, backend_handler=backend)
        self.call_ids = iter(range(1, 1000))
        with open(os.path.join(self.dev.box.www, "big.bin"), "wb") as f:
            f.truncate(self.UNREAD_BYTES)

    def states(self):
        return json.loads(self.dev.client.page()[1])["connections"]

    def wait_for_states(self, want):
        deadline = time.monotonic() + WAIT_S
        while True:
            got = self.states()
            if got["by_state"] == want or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def connect(self, tls_port=False):
        return socket.create_connection(("127.0.0.1", self.dev.tls_port if tls_port else self.dev.port),
                                        timeout=WAIT_S)

    def read_reply(self, sock):
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(field(head.decode(), "Content-Length"))
        while len(body) < length:
            body += sock.recv(65536)

    def reach(self, state):
        """A socket whose server side is in state."""
        post = b"POST /_api/ HTTP/1.1\r\nHost: d\r\nContent-Length: 1000\r\n\r\n{"
        s = self.connect(tls_port=state == "tls_handshake")
        self.addCleanup(s.close)
        if state == "reading_head":
            s.sendall(b"GET /index.html HT")
        elif state == "reading_body":
            s.sendall(post)
        elif state == "waiting":
            call = json.dumps({"method": "noop", "id": next(self.call_ids)}).encode()
            s.sendall(b"POST /_api/ HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n%s" % (len(call), call))
        elif state == "writing":  # a proxied reply, the connection kept open
            s.sendall(b"GET %s HTTP/1.1\r\nHost: d\r\n\r\n" % self.BIG_PROXIED.encode())
        elif state == "closing":  # a local reply is the connection's last
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: d\r\n\r\n")
        elif state == "idle":  # a proxied exchange with a length is kept alive
            s.sendall(b"GET /elsewhere HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n")
            self.read_reply(s)
        return s

    def test_every_state_returns_to_its_count_however_the_client_goes(self):
        before = self.states()
        self.assertEqual(before["open"], 1)  # the page's own
        baseline = before["by_state"]
        ways = ("close", "reset")
        for way in ways:
            with self.subTest(way=way):
                self.held = []
                want = dict(baseline)
                for state in ("tls_handshake", "reading_head", "reading_body", "waiting", "writing", "closing",
                              "idle"):
                    for _ in range(self.PER_STATE):
                        self.held.append(self.reach(state))
                    want[state] += self.PER_STATE
                self.assertEqual(self.wait_for_states(want)["by_state"], want)
                for i, s in enumerate(self.held):
                    if way == "reset":
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    elif i == 0:
                        s.sendall(b"\x16\x03\x01\x00\x05hello")  # a handshake that fails
                    s.close()
                got = self.wait_for_states(baseline)
                self.assertEqual(got["by_state"], baseline)
                self.assertEqual(got["open"], 1)
        self.assertEqual(self.states()["top_addresses"], {"127.0.0.1": 1})
        # Each client gone in its handshake is a failed one.
        tls = json.loads(self.dev.client.page()[1])["tls"]
        self.assertEqual(tls["failures_total"], len(ways) * self.PER_STATE, tls)


class Reload(unittest.TestCase):
    def setUp(self):
        self.certs = Sandbox()
        self.addCleanup(self.certs.cleanup)
        os.makedirs(self.certs.path("a"))
        os.makedirs(self.certs.path("b"))
        self.pem_a, self.cert_a, _ = make_certificate(self.certs.path("a"))
        self.pem_b, self.cert_b, _ = make_certificate(self.certs.path("b"))
        self.pem = self.certs.path("server.pem")
        self.replace(self.pem_a)

    def replace(self, source=None, text=None):
        tmp = self.pem + ".new"
        with open(tmp, "wb") as out:
            if source:
                with open(source, "rb") as f:
                    out.write(f.read())
            else:
                out.write(text)
        os.replace(tmp, self.pem)

    def handshake_cert(self, dev):
        """The certificate a new connection is shown; one request is made on
        it, so the server's side of the handshake has ended too."""
        with tls_context().wrap_socket(socket.create_connection(("127.0.0.1", dev.tls_port), timeout=WAIT_S)) as s:
            cert = s.getpeercert(binary_form=True)
            s.sendall(b"HEAD /index.html HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
            while s.recv(4096):
                pass
            return cert

    def test_certificate_swapped_under_a_running_server(self):
        dev = Device(self, tls_pem=self.pem, log_level="3")
        size = 8 * 1024 * 1024
        with open(os.path.join(dev.box.www, "big.bin"), "wb") as f:
            f.write(os.urandom(size))
        self.assertEqual(self.handshake_cert(dev), der_of(self.cert_a))
        # A download in progress across the reload.
        download = tls_context().wrap_socket(socket.create_connection(("127.0.0.1", dev.tls_port), timeout=WAIT_S))
        download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
        got = download.recv(65536)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:100])

        self.replace(self.pem_b)
        dev.proc.proc.send_signal(signal.SIGHUP)
        dev.wait_for_line("reload: certificate")
        self.assertEqual(self.handshake_cert(dev), der_of(self.cert_b))

        # A broken file keeps the certificate in use, and says so.
        self.replace(text=b"-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
        dev.proc.proc.send_signal(signal.SIGHUP)
        line = dev.wait_for_line("reload: certificate")
        self.assertIn("not loaded, the one in use stays", line)
        self.assertEqual(self.handshake_cert(dev), der_of(self.cert_b))

        while True:
            piece = download.recv(1 << 20)
            if not piece:
                break
            got += piece
        download.close()
        self.assertEqual(len(got.partition(b"\r\n\r\n")[2]), size)
        page = json.loads(dev.client.page()[1])
        self.assertEqual(page["reload"], {"signals_total": 2, "certificate_failures_total": 1,
                                          "access_log_failures_total": 0})
        self.assertEqual(page["tls"]["handshakes_total"], 4)
        self.assertEqual(page["tls"]["failures_total"], 0)

    def test_handshakes_and_resumed_sessions_counted(self):
        dev = Device(self, tls_pem=self.pem)
        ctx = tls_context()
        session, reused = None, []
        for _ in range(3):
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", dev.tls_port), timeout=WAIT_S),
                                 session=session) as s:
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
                while s.recv(4096):
                    pass
                reused.append(s.session_reused)
                session = s.session  # the ticket came with the reply
        # A client that gives up in the middle of its handshake.
        with socket.create_connection(("127.0.0.1", dev.tls_port), timeout=WAIT_S) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
            raw.recv(4096)
        time.sleep(0.2)
        tls = json.loads(dev.client.page()[1])["tls"]
        self.assertEqual(reused, [False, True, True])
        self.assertEqual(tls, {"handshakes_total": 3, "resumptions_total": 2, "failures_total": 1})

    def test_access_log_reopened_after_a_rename(self):
        box_log = self.certs.path("access.log")
        dev = Device(self, env={"WEBKVD_ACCESS_LOG": box_log}, log_level="3")
        c = dev.client
        self.assertEqual(c.request("GET", "/index.html?before")[0], 200)
        # A call waiting for its result and an upload half sent go on across it.
        waiter = c.open()
        call = json.dumps({"method": "noop", "id": 5}).encode()
        c.send(waiter, b"POST /_api/ HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n%s" % (len(call), call))
        self.assertTrue(waiter.recv(4096).startswith(b"HTTP/1.1 200 "))
        body = form(part("f", b"y" * 100000))
        uploader = c.open()
        c.send(uploader, (f"POST /_upload HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
                          f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:50000])

        os.rename(box_log, box_log + ".1")
        dev.proc.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(box_log) and time.monotonic() < deadline:
            time.sleep(0.02)
        c.send(uploader, body[50000:])
        self.assertIn(b'"filelength":100000', c.read_to_close(uploader))
        self.assertEqual(c.request("POST", "/_resp/5", b"still here")[0], 200)
        self.assertIn(b"still here", c.read_to_close(waiter))
        self.assertEqual(c.request("GET", "/index.html?after")[0], 200)
        time.sleep(0.2)
        with open(box_log + ".1") as f:
            old = f.read()
        with open(box_log) as f:
            new = f.read()
        self.assertIn("?before", old)
        self.assertNotIn("?after", old)
        self.assertIn("?after", new)


class DaemonReload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def test_supervisor_passes_sighup_on_and_the_page_counts_restarts(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        self.addCleanup(kill_all_with, box.www)
        port, log = free_port(), box.path("access.log")
        pid_file = box.path("webkvd.pid")
        launcher = subprocess.run([WEBKVD, "-d",
                                   "-p", f"127.0.0.1:{port}", "-w", box.www],
                                  env=dict(box.env, WEBKVD_ACCESS_LOG=log, WEBKVD_PID_FILE=pid_file),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=WAIT_S)
        self.assertEqual(launcher.returncode, 0, launcher.stderr)
        with open(pid_file) as f:
            supervisor = int(f.read())
        client = Client(port)
        self.assertEqual(json.loads(client.page()[1])["server"]["restarts"], 0)

        def child():
            for pid in processes_with(box.www):
                st = stat_of(pid)
                if st and st[0] == supervisor:
                    return pid
            return None
        first = wait_until(child)
        os.kill(first, signal.SIGKILL)
        self.assertIsNotNone(wait_until(lambda: child() not in (None, first)))
        self.assertTrue(wait_for_port(port))
        self.assertEqual(json.loads(client.page()[1])["server"]["restarts"], 1)

        os.rename(log, log + ".1")
        os.kill(supervisor, signal.SIGHUP)
        self.assertTrue(wait_until(lambda: os.path.exists(log) or None), "the child did not reopen its log")
        self.assertEqual(client.request("GET", "/index.html")[0], 200)
        self.assertEqual(json.loads(client.page()[1])["reload"]["signals_total"], 1)
        self.assertEqual(stat_of(supervisor)[1], supervisor, "the supervisor ended")


if __name__ == "__main__":
    unittest.main()
