"""Attacks a web page or a LAN peer could make, tried against a running
webkvd: state-changing requests sent for another site, a DNS-rebinding page's
Host names, script results posted from another machine, and uploads that try
to run in the device's origin or to write through a symbolic link.  Each
refused attack is checked for leaving the store, the scripts' marker files,
the upload directory and the call results unchanged; each legitimate spelling
for still being served."""

import json
import os
import socket
import sys
import time
import unittest

from support.fake_backend import FakeBackend
from support.fake_store import FakeStore, standard_reply
from support.upload_http import BOUNDARY, form, part
from support.webkvd_process import WAIT_S, Sandbox, Webkvd, field, free_port, status, wait_for_port

TRUSTED = "http://trusted.example:8080"
ALLOWED_HOSTS = "device.lan,Other.Lan."
# How long a refused request is given to change something after its reply.
SETTLE_S = 0.5


def raw_request(port, method, path, headers=(), body=b"", host="127.0.0.1", proto="HTTP/1.1", source=None):
    """Sends one request; returns (status, head text).  Reads only the head:
    an allowed data API call stays open for its script's answer."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(WAIT_S)
    if source:
        sock.bind((source, 0))
    with sock:
        sock.connect((host, port))
        head = f"{method} {path} {proto}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers)
        if body or method not in ("GET", "HEAD"):
            head += f"Content-Length: {len(body)}\r\n"
        try:
            sock.sendall(head.encode() + b"\r\n" + body)
        except OSError:
            pass
        data = b""
        while b"\r\n\r\n" not in data:
            try:
                piece = sock.recv(65536)
            except OSError:
                break
            if not piece:
                break
            data += piece
    text = data.partition(b"\r\n\r\n")[0].decode("latin-1")
    return status(text), text


class Device:
    """webkvd with a fake store, a marker-leaving script and CGI program, and
    optionally a backend."""

    def __init__(self, test, env=(), backend=None):
        self.box = Sandbox()
        test.addCleanup(self.box.cleanup)
        self.marks = self.box.path("marks")
        os.makedirs(self.marks)
        self.store = FakeStore(standard_reply).start(self.box.env["LARKD_SOCKET"])
        test.addCleanup(self.store.stop)
        self._executable(os.path.join(self.box.scripts, "mark"), f'#!/bin/sh\ntouch "{self.marks}/script-$2"\n')
        self._executable(os.path.join(self.box.www, "prog.cgi"),
                         f'#!/bin/sh\ntouch "{self.marks}/cgi-$QUERY_STRING"\n'
                         "printf 'Content-Type: text/plain\\r\\n\\r\\nran\\n'\n")
        with open(os.path.join(self.box.www, "page.html"), "w") as f:
            f.write("<p>page</p>\n")
        self.port = free_port()
        env_all = dict(self.box.env)
        env_all.update(env)
        args = ["-p", f"127.0.0.1:{self.port}", "-w", self.box.www]
        if backend:
            args += ["-r", backend.address]
        self.proc = Webkvd(args, env_all)
        test.addCleanup(self.proc.stop)
        assert wait_for_port(self.port), "webkvd did not listen"

    @staticmethod
    def _executable(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def state(self):
        """Everything a request could change: marker files, uploads, store writes."""
        writes = [p for p in self.store.payloads() if not p.startswith(b"list")]
        return sorted(os.listdir(self.marks)), sorted(os.listdir(self.box.upload)), writes

    def wait_for_mark(self, name):
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(os.path.join(self.marks, name)):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True


def own(port):
    return f"127.0.0.1:{port}"


class CrossSiteWrites(unittest.TestCase):
    """Each state-changing route, sent for a page of another site and for
    the device's own pages, curl and scripts."""

    @classmethod
    def cross_site(cls, port):
        """(what, headers) that a browser sends for a page of another site."""
        return [
            ("Sec-Fetch-Site cross-site", [("Sec-Fetch-Site", "cross-site")]),
            ("Sec-Fetch-Site same-site", [("Sec-Fetch-Site", "same-site")]),
            ("cross-site beats a same Origin", [("Sec-Fetch-Site", "cross-site"), ("Origin", f"http://{own(port)}")]),
            ("foreign Origin", [("Origin", "http://evil.example")]),
            ("opaque Origin", [("Origin", "null")]),
            ("other port", [("Origin", f"http://127.0.0.1:{port + 1}")]),
            ("other scheme", [("Origin", f"https://{own(port)}")]),
            ("implied port 80", [("Origin", "http://127.0.0.1")]),
            ("Origin with a path", [("Origin", f"http://{own(port)}/")]),
            ("trailing dot", [("Origin", f"http://127.0.0.1.:{port}")]),
            ("other host, same address", [("Origin", f"http://localhost:{port}")]),
            ("two Origin fields", [("Origin", f"http://{own(port)}"), ("Origin", "http://evil.example")]),
            ("trusted origin on another port", [("Origin", "http://trusted.example")]),
        ]

    @classmethod
    def legitimate(cls, port):
        return [
            ("neither field (curl, scripts)", []),
            ("Sec-Fetch-Site same-origin", [("Sec-Fetch-Site", "same-origin"), ("Origin", "http://evil.example")]),
            ("user's own navigation", [("Sec-Fetch-Site", "none")]),
            ("same Origin", [("Origin", f"http://{own(port)}")]),
            ("same Origin, other letter case", [("Origin", f"HTTP://127.0.0.1:{port}")]),
            ("trusted origin", [("Origin", TRUSTED)]),
        ]

    def setUp(self):
        self.dev = Device(self, env={"WEBKVD_TRUSTED_ORIGINS": f" {TRUSTED}/ ,not an origin"})
        self.port = self.dev.port
        self.n = 0

    def host(self):
        return [("Host", own(self.port))]

    # Each sender: sends the request as case n with the given headers;
    # returns the name of the marker or file an accepted request leaves.
    def api_call(self, n, headers):
        body = json.dumps({"method": "mark", "id": 1000 + n, "params": [str(n)], "fields": {f"sec.k{n}": "v"}})
        return raw_request(self.port, "POST", "/_api/", self.host() + headers, body.encode()), f"script-{n}"

    def upload(self, n, headers):
        body = form(part(f"f{n}", b"<script>alert(1)</script>"))
        hdrs = self.host() + [("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")] + headers
        return raw_request(self.port, "POST", "/_upload", hdrs, body), f"f{n}"

    def cgi(self, n, headers):
        return raw_request(self.port, "POST", f"/prog.cgi?{n}", self.host() + headers, b"x=1"), f"cgi-{n}"

    def cgi_put(self, n, headers):
        return raw_request(self.port, "PUT", f"/_root/prog.cgi?{n}", self.host() + headers, b"x=1"), f"cgi-{n}"

    def check_route(self, send):
        before = self.dev.state()
        for what, headers in self.cross_site(self.port):
            self.n += 1
            with self.subTest(what, refused=True):
                (code, head), _ = send(self.n, headers)
                self.assertEqual(code, 403, head)
        time.sleep(SETTLE_S)
        self.assertEqual(self.dev.state(), before, "a refused request changed something")
        for what, headers in self.legitimate(self.port):
            self.n += 1
            with self.subTest(what, refused=False):
                (code, head), mark = send(self.n, headers)
                self.assertEqual(code, 200, head)
                if mark.startswith("f"):
                    self.assertIn(mark, os.listdir(self.dev.box.upload))
                else:
                    self.assertTrue(self.dev.wait_for_mark(mark), mark)

    def test_data_api_call(self):
        self.check_route(self.api_call)
        stored = b"".join(self.dev.store.payloads())
        self.assertIn(b"sec.k", stored)

    def test_upload(self):
        self.check_route(self.upload)

    def test_cgi_program(self):
        self.check_route(self.cgi)

    def test_cgi_program_other_method_under_root(self):
        self.check_route(self.cgi_put)

    def test_reads_are_not_refused(self):
        # Reading does not change anything: pages of other sites may embed
        # the device's files and list keys (the browser keeps the answer
        # from them).
        cross = [("Sec-Fetch-Site", "cross-site"), ("Origin", "http://evil.example")]
        for method, path, want in [("GET", "/page.html", 200), ("GET", "/prog.cgi?get", 200),
                                   ("GET", "/_api/sec.", 200), ("OPTIONS", "/_api/", 200),
                                   ("HEAD", "/_root/page.html", 200), ("GET", "/_result/5", 200)]:
            with self.subTest(method=method, path=path):
                code, head = raw_request(self.port, method, path, self.host() + cross)
                self.assertEqual(code, want, head)
        self.assertTrue(self.dev.wait_for_mark("cgi-get"))

    def test_bad_list_entries_are_reported(self):
        self.assertIn('WEBKVD_TRUSTED_ORIGINS: ignored entry "not an origin"', "".join(self.dev.proc.read_lines(4)))


class Results(unittest.TestCase):
    """/_resp/ takes results only from the host itself, and never for a page."""

    def setUp(self):
        self.dev = Device(self)
        self.port = self.dev.port

    def start_call(self, call_id):
        """A waiting browser of call call_id (its script does nothing)."""
        self.dev._executable(os.path.join(self.dev.box.scripts, "silent"), "#!/bin/sh\nexit 0\n")
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        self.addCleanup(sock.close)
        body = json.dumps({"method": "silent", "id": call_id}).encode()
        sock.sendall(b"POST /_api/ HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(4096)
        return sock

    def stored_result(self, call_id):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        with sock:
            sock.sendall(f"GET /_result/{call_id} HTTP/1.1\r\nHost: d\r\n\r\n".encode())
            data = b""
            while True:
                piece = sock.recv(4096)
                if not piece:
                    break
                data += piece
        return data.partition(b"\r\n\r\n")[2]

    def test_only_the_host_posts_results(self):
        cases = [
            # (what, source address, headers, method, accepted)
            ("another machine (127.0.0.2 is not the local address)", "127.0.0.2", [], "POST", False),
            ("the host, but sent for a page of another site", "127.0.0.1", [("Sec-Fetch-Site", "cross-site")],
             "POST", False),
            ("an <img> GET of another site", "127.0.0.1", [("Sec-Fetch-Site", "cross-site")], "GET", False),
            ("an <img> GET from an older browser", "127.0.0.1", [("Origin", "http://evil.example")], "GET", False),
            ("the host's script", "127.0.0.1", [], "POST", True),
        ]
        for i, (what, source, headers, method, accepted) in enumerate(cases):
            call_id = 500 + i
            with self.subTest(what):
                waiter = self.start_call(call_id)
                code, head = raw_request(self.port, method, f"/_resp/{call_id}", [("Host", "d")] + headers,
                                         b"forged", source=source)
                self.assertEqual(code, 200 if accepted else 403, head)
                got = self.stored_result(call_id)
                self.assertEqual(b"forged" in got, accepted, got)
                waiter.settimeout(0.3 if not accepted else WAIT_S)
                try:
                    answer = waiter.recv(4096)
                except socket.timeout:
                    answer = b""
                self.assertEqual(b"forged" in answer, accepted, answer)


class AllowedHosts(unittest.TestCase):
    """With WEBKVD_ALLOWED_HOSTS, a name the device does not answer to (a
    rebinding page's own) is refused on every route, before anything is served
    or proxied."""

    def test_host_names(self):
        backend = FakeBackend()
        self.addCleanup(backend.stop)
        dev = Device(self, env={"WEBKVD_ALLOWED_HOSTS": ALLOWED_HOSTS}, backend=backend)
        p = dev.port
        allowed = [["127.0.0.1"], [f"127.0.0.1:{p}"], ["[::1]:80"], ["localhost"], ["LOCALHOST:1"],
                   ["device.lan"], ["DEVICE.LAN.:80"], ["other.lan"], []]
        refused = [["evil.example"], ["device.lan.evil.example"], ["127.0.0.1.evil.example"],
                   ["localhost.evil.example"], ["evil.example:80@device.lan"], [""], ["device.lan..", ],
                   ["device.lan", "evil.example"]]
        routes = [("GET", "/page.html", 200), ("GET", "/_api/sec.", 200), ("GET", "/_events/sec.", 200),
                  ("GET", "/elsewhere", 200),
                  ("POST", "/_upload", 400)]
        before = dev.state()
        for method, path, served in routes:
            for hosts in refused:
                with self.subTest(path=path, hosts=hosts):
                    code, head = raw_request(p, method, path, [("Host", h) for h in hosts])
                    self.assertEqual(code, 421, head)
                    self.assertEqual(head.split("\r\n")[0], "HTTP/1.1 421 Misdirected Request")
        time.sleep(SETTLE_S)
        self.assertEqual(backend.connection_count(), 0, "a refused request reached the backend")
        self.assertEqual(dev.state(), before)
        for method, path, served in routes:
            for hosts in allowed:
                with self.subTest(path=path, hosts=hosts):
                    proto = "HTTP/1.1" if hosts else "HTTP/1.0"
                    code, head = raw_request(p, method, path, [("Host", h) for h in hosts], proto=proto)
                    self.assertEqual(code, served, head)

    def test_unset_answers_every_name(self):
        dev = Device(self)
        code, head = raw_request(dev.port, "GET", "/page.html", [("Host", "evil.example")])
        self.assertEqual(code, 200, head)


class InertUploads(unittest.TestCase):
    """Stored uploads come back as downloads the browser neither renders nor
    runs; every static file is sent with its type as given."""

    def setUp(self):
        self.dev = Device(self)
        self.port = self.dev.port

    def test_reply_headers(self):
        html = b"<html><script>alert(document.cookie)</script></html>"
        with open(os.path.join(self.dev.box.upload, "x.html"), "wb") as f:
            f.write(html)
        for method, path in [("GET", "/_temp/x.html"), ("HEAD", "/_temp/x.html")]:
            with self.subTest(path=path, method=method):
                code, head = raw_request(self.port, method, path, [("Host", "d")])
                self.assertEqual(code, 200, head)
                self.assertEqual(field(head, "Content-Type"), "application/octet-stream")
                self.assertEqual(field(head, "Content-Disposition"), "attachment")
                self.assertEqual(field(head, "Content-Security-Policy"), "sandbox")
                self.assertEqual(field(head, "X-Content-Type-Options"), "nosniff")
        for path in ["/page.html", "/_root/page.html", "/_root/missing.html", "/_temp/missing"]:
            with self.subTest(path=path):
                _, head = raw_request(self.port, "GET", path, [("Host", "d")])
                self.assertEqual(field(head, "X-Content-Type-Options"), "nosniff", head)
        code, head = raw_request(self.port, "GET", "/page.html", [("Host", "d")])
        self.assertTrue(field(head, "Content-Type").startswith("text/html"), head)
        self.assertIsNone(field(head, "Content-Disposition"))

    def test_upload_through_a_symbolic_link_replaces_the_link(self):
        victim = self.dev.box.path("victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.symlink(victim, os.path.join(self.dev.box.upload, "f"))
        body = form(part("f", b"overwrite"))
        code, _ = raw_request(self.port, "POST", "/_upload",
                              [("Host", "d"), ("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")], body)
        self.assertEqual(code, 200)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        path = os.path.join(self.dev.box.upload, "f")
        self.assertFalse(os.path.islink(path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"overwrite")


if __name__ == "__main__":
    unittest.main()
