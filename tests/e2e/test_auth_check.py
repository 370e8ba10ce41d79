"""The access check: with WEBKVD_AUTH_URL set, webkvd asks the backend before
it serves a protected request, and serves nothing to a client the backend
refuses.  A fake backend plays the device's login: its check path answers by
the request's session cookie."""

import json
import os
import socket
import threading
import time
import unittest

from support.fake_backend import Browser, FakeBackend, Reply
from support.proc import Larkd
from support.upload_http import form, part, post_head
from support.webkvd_process import Sandbox, Webkvd, exchange, free_port, wait_for_port

CHECK_PATH = "/login/check"
HEAD_TIMEOUT_S = 2
WAIT_S = 20.0
# A refusal as the backend sends it, and as the browser must get it.
CHALLENGE = 'Cookie realm="device", form="/login.html"'
PLEASE_LOG_IN = b"please log in\n"
READ_ONLY = b"this session may not do that\n"
REFUSED_401 = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + CHALLENGE.encode() +
               b"\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nContent-Length: %d\r\n"
               b"Connection: close\r\n\r\n" % len(PLEASE_LOG_IN) + PLEASE_LOG_IN)
REFUSED_403 = (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(READ_ONLY) + READ_ONLY)
FAILED_500 = b"HTTP/1.1 500 Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
# The login did not answer usably: a person reading it learns why.
NOT_ANSWERING = b"the login service is not answering\n"
UNAVAILABLE_503 = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   b"X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                   % len(NOT_ANSWERING) + NOT_ANSWERING)

# Leaves a mark beside the web root when run, then answers.
MARKING_CGI = """#!/bin/sh
touch "$DOCUMENT_ROOT/../cgi-ran"
printf 'Content-Type: text/plain\\r\\n\\r\\nprogram output\\n'
"""
# Leaves a mark beside the scripts directory; answers nothing.
MARKING_SCRIPT = """#!/bin/sh
touch "$(dirname "$0")/../script-ran"
"""


def allow():
    return Reply.ok(b"", status="204 No Content")


def refuse_401():
    return Reply.ok(PLEASE_LOG_IN, status="401 Unauthorized",
                    headers=[("WWW-Authenticate", CHALLENGE), ("Content-Type", "text/plain"),
                             ("Set-Cookie", "tracking=1")])


class Login:
    """The backend's side: the check path answers by the session cookie;
    every other path is a backend page."""

    def __init__(self):
        self.gate = threading.Event()
        self.by_method = False
        self.anonymous = refuse_401
        self.backend = FakeBackend(self.answer)

    def answer(self, req):
        if req.target != CHECK_PATH:
            return Reply.ok(b"backend page")
        cookie = req.header("Cookie") or ""
        session = dict(p.strip().partition("=")[::2] for p in cookie.split(";") if "=" in p).get("s")
        if session is None:
            return self.anonymous()
        if session == "reader" and self.by_method:
            if req.header("X-Original-Method") == "GET":
                return allow()
            return Reply.ok(READ_ONLY, status="403 Forbidden", headers=[("Content-Type", "text/plain")])
        replies = {
            "good": allow,
            "readonly": lambda: Reply.ok(READ_ONLY, status="403 Forbidden",
                                         headers=[("Content-Type", "text/plain")]),
            "moved": lambda: Reply.ok(b"", status="302 Found", headers=[("Location", "/login.html")]),
            "broken": lambda: Reply.ok(b"oops", status="500 Internal Server Error"),
            "mute": Reply.no_reply,
            "slow": lambda: Reply.slowly(HEAD_TIMEOUT_S + 2, allow()),
            "huge": lambda: Reply.ok(b"x" * (65 * 1024), status="401 Unauthorized"),
            "gated": lambda: Reply.after(self.gate, allow()),
            "gated-out": lambda: Reply.after(self.gate, refuse_401()),
        }
        return replies.get(session, refuse_401)()

    def checks(self):
        with self.backend.changed:
            return [r for r in self.backend.requests if r.target == CHECK_PATH]

    def wait_checks(self, n):
        deadline = time.monotonic() + WAIT_S
        while len(self.checks()) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"the backend got {len(self.checks())} checks, expected {n}")
            time.sleep(0.02)
        return self.checks()


class Rig:
    """larkd, the login backend and webkvd with the check configured."""

    def __init__(self, test, env=None, backend=True):
        self.box = Sandbox()
        test.addCleanup(self.box.cleanup)
        self.store = Larkd(test, sock=self.box.env["LARKD_SOCKET"]).start()
        self.login = Login()
        test.addCleanup(self.login.backend.stop)
        for name, text in (("mark", MARKING_SCRIPT),):
            path = os.path.join(self.box.scripts, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        cgi = os.path.join(self.box.www, "mark.cgi")
        with open(cgi, "w") as f:
            f.write(MARKING_CGI)
        os.chmod(cgi, 0o755)
        with open(os.path.join(self.box.upload, "kept.txt"), "wb") as f:
            f.write(b"an uploaded file\n")
        self.port = free_port()
        full_env = dict(self.box.env, WEBKVD_AUTH_URL=CHECK_PATH, WEBKVD_HEAD_TIMEOUT=str(HEAD_TIMEOUT_S))
        full_env.update(env or {})
        backend_address = self.login.backend.address if backend else f"127.0.0.1:{free_port()}"
        self.server = Webkvd(["-p", f"127.0.0.1:{self.port}", "-r", backend_address, "-w", self.box.www],
                             full_env)
        test.addCleanup(self.server.stop)
        assert wait_for_port(self.port)

    def request(self, method, target, session=None, body=b"", headers=()):
        """The request's bytes, with the session cookie when given."""
        lines = [f"{method} {target} HTTP/1.1", "Host: device.local", *headers]
        if session is not None:
            lines.append(f"Cookie: lang=en; s={session}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def send(self, data):
        return exchange(self.port, data)

    def open(self, data):
        """Sends data and returns the socket without reading."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        s.sendall(data)
        return s

    def upload_request(self, session, name="up.txt", content=b"uploaded content"):
        body = form(part(name, content))
        head = post_head("/_upload", len(body), extra=f"Cookie: lang=en; s={session}\r\n" if session else "")
        return head + body

    def api_call_request(self, session):
        body = json.dumps({"method": "mark", "id": 7, "fields": {"auth.test": "stored"}}).encode()
        return self.request("POST", "/_api/", session, body, headers=["Content-Type: application/json"])

    def stored(self, key):
        r = self.store.rook("get", key)
        return (r.stdout.decode().strip() or None) if r.returncode == 0 else None

    def effects(self):
        """What a protected request leaves behind: the stored field, the
        script's and the program's marks, the uploaded file."""
        return {
            "store": self.stored("auth.test"),
            "script": os.path.exists(self.box.path("script-ran")),
            "program": os.path.exists(self.box.path("cgi-ran")),
            "upload": os.path.exists(os.path.join(self.box.upload, "up.txt")),
        }


def read_all(sock):
    out = b""
    with sock:
        while True:
            try:
                piece = sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not piece:
                break
            out += piece
    return out


NOTHING_DONE = {"store": None, "script": False, "program": False, "upload": False}


class Verdicts(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(self)

    def protected_requests(self, session):
        """One request of every protected kind, and what its served reply begins with."""
        rig = self.rig
        return [
            ("listing", rig.request("GET", "/_api/auth.", session), b"HTTP/1.1 200 OK\r\nTransfer-Encoding"),
            ("temp file", rig.request("GET", "/_temp/kept.txt", session), b"HTTP/1.1 200 OK"),
            ("result", rig.request("GET", "/_result/12", session), b"HTTP/1.1 200 OK"),
            ("program", rig.request("GET", "/mark.cgi?x=1", session), b"HTTP/1.1 200 OK"),
            ("upload", rig.upload_request(session), b"HTTP/1.1 200 OK\r\nContent-Type: application/json"),
        ]

    def test_allowed_requests_are_served_and_the_check_carries_the_credentials(self):
        for what, data, served in self.protected_requests("good"):
            with self.subTest(what):
                before = len(self.rig.login.checks())
                reply = self.rig.send(data)
                self.assertTrue(reply.startswith(served), reply[:200])
                check = self.rig.login.wait_checks(before + 1)[before]
                request_line = data.split(b"\r\n", 1)[0].decode().split(" ")
                self.assertEqual(check.request_line, f"GET {CHECK_PATH} HTTP/1.1")
                self.assertEqual(check.header("Cookie"), "lang=en; s=good")
                self.assertEqual(check.header("X-Original-Method"), request_line[0])
                self.assertEqual(check.header("X-Original-URI"), request_line[1])
                self.assertEqual(check.header("Host"), "device.local" if what != "upload" else "localhost")
        self.assertTrue(os.path.exists(self.rig.box.path("cgi-ran")))
        self.assertTrue(os.path.exists(os.path.join(self.rig.box.upload, "up.txt")))

    def test_a_refused_head_request_gets_the_head_only(self):
        reply = self.rig.send(self.rig.request("HEAD", "/_temp/kept.txt"))
        self.assertEqual(reply, REFUSED_401[:REFUSED_401.index(b"\r\n\r\n") + 4])

    def test_authorization_header_reaches_the_check(self):
        self.rig.send(self.rig.request("GET", "/_temp/kept.txt", headers=["Authorization: Basic YWRtaW46eA=="]))
        check = self.rig.login.wait_checks(1)[0]
        self.assertEqual(check.header("Authorization"), "Basic YWRtaW46eA==")
        self.assertIsNone(check.header("Cookie"))

    def test_refusals_are_passed_on_and_nothing_is_served(self):
        for session, expected in ((None, REFUSED_401), ("readonly", REFUSED_403)):
            for what, data, _ in self.protected_requests(session):
                with self.subTest(what, session=session):
                    self.assertEqual(self.rig.send(data), expected)
        self.assertEqual(self.rig.effects(), NOTHING_DONE)

    def test_no_usable_answer_is_a_500_and_nothing_is_served(self):
        # An answer that is neither yes nor no is a failure; no answer at
        # all (a close, nothing in time) is a login that is not answering.
        # The requests of a row go at once, so a row waits for the check's
        # time-out once, not once per request.
        for session, expected in (("moved", FAILED_500), ("broken", FAILED_500), ("huge", FAILED_500),
                                  ("mute", UNAVAILABLE_503), ("slow", UNAVAILABLE_503)):
            rows = [(what, self.rig.open(data)) for what, data, _ in self.protected_requests(session)]
            for what, sock in rows:
                with self.subTest(what, session=session):
                    self.assertEqual(read_all(sock), expected)
        self.assertEqual(self.rig.effects(), NOTHING_DONE)

    def test_answer_held_back_then_given(self):
        """Requests that store, start a script, run a program and upload wait
        for the answer; nothing happens before it, and only an allowing
        answer lets them do their work."""
        rig = self.rig
        for session, reply_start, done in (
                ("gated-out", REFUSED_401, NOTHING_DONE),
                ("gated", b"HTTP/1.1 200 OK", {"store": "stored", "script": True, "program": True,
                                               "upload": True})):
            with self.subTest(session):
                rig.login.gate = threading.Event()
                before = len(rig.login.checks())
                socks = [rig.open(rig.api_call_request(session)), rig.open(rig.upload_request(session)),
                         rig.open(rig.request("GET", "/mark.cgi", session))]
                rig.login.wait_checks(before + len(socks))
                time.sleep(0.3)
                self.assertEqual(rig.effects(), NOTHING_DONE)
                rig.login.gate.set()
                for s in socks:
                    s.settimeout(3)
                    reply = read_all(s) if session == "gated-out" else s.recv(65536)
                    self.assertTrue(reply.startswith(reply_start), reply[:200])
                    s.close()
                deadline = time.monotonic() + WAIT_S
                while rig.effects() != done and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(rig.effects(), done)

    def test_waiting_requests_do_not_hold_up_others(self):
        rig = self.rig
        waiting = [rig.open(rig.request("GET", "/_temp/kept.txt", "gated")) for _ in range(5)]
        rig.login.wait_checks(len(waiting))
        # Meanwhile the rest of the server answers: unprotected local routes,
        # the proxy, and protected requests whose check answers at once.
        self.assertTrue(rig.send(rig.request("GET", "/index.html")).startswith(b"HTTP/1.1 200 OK"))
        self.assertTrue(rig.send(rig.request("GET", "/backend.html")).endswith(b"backend page"))
        self.assertTrue(rig.send(rig.request("GET", "/_temp/kept.txt", "good")).endswith(b"an uploaded file\n"))
        self.assertEqual(rig.send(rig.request("GET", "/_temp/kept.txt")), REFUSED_401)
        rig.login.gate.set()
        for s in waiting:
            self.assertTrue(read_all(s).endswith(b"an uploaded file\n"))

    def test_unprotected_routes_and_the_proxy_are_not_checked(self):
        rig = self.rig
        for data in (rig.request("GET", "/index.html"), rig.request("GET", "/_root/index.html"),
                     rig.request("POST", "/_resp/12", body=b"x"), rig.request("GET", "/backend.html"),
                     rig.request("GET", "/_api"), rig.request("GET", CHECK_PATH + "x")):
            with self.subTest(data.split(b"\r\n")[0]):
                reply = rig.send(data)
                self.assertFalse(reply.startswith(b"HTTP/1.1 401"), reply[:100])
        self.assertEqual(rig.login.checks(), [])

    def test_every_request_is_checked_without_a_cache(self):
        for _ in range(3):
            self.rig.send(self.rig.request("GET", "/_temp/kept.txt", "good"))
        self.assertEqual(len(self.rig.login.wait_checks(3)), 3)

    def test_keep_alive_links_to_the_backend_are_reused(self):
        for _ in range(3):
            self.rig.send(self.rig.request("GET", "/_temp/kept.txt", "good"))
        self.rig.login.wait_checks(3)
        self.assertEqual(len({c.conn_id for c in self.rig.login.checks()}), 1)


def wait_line(server, text, timeout=WAIT_S):
    """The next output line of server that contains text."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = server.read_lines(1, timeout=max(0.0, deadline - time.monotonic()))
        if not got:
            break
        if text in got[0]:
            return got[0]
    raise AssertionError(f"webkvd wrote no line with {text!r}")


class Unreachable(unittest.TestCase):
    """A login that cannot be asked: every protected request says so, in a
    503 a person can read, and the log names the check, the backend and
    why."""

    def test_backend_down_is_a_503_with_a_notice(self):
        rig = Rig(self, backend=False)
        backend = rig.server.proc.args[rig.server.proc.args.index("-r") + 1]
        for data in (rig.request("GET", "/_api/auth.", "good"), rig.upload_request("good"),
                     rig.request("GET", "/mark.cgi", "good"), rig.api_call_request("good")):
            with self.subTest(data.split(b"\r\n")[0]):
                self.assertEqual(rig.send(data), UNAVAILABLE_503)
                line = wait_line(rig.server, "access check")
                self.assertIn(CHECK_PATH, line)
                self.assertIn(backend, line)
                self.assertIn("refused", line.lower())  # the system's reason for the failed connect
        head = rig.send(rig.request("HEAD", "/_temp/kept.txt", "good"))
        self.assertEqual(head, UNAVAILABLE_503[:UNAVAILABLE_503.index(b"\r\n\r\n") + 4])
        self.assertEqual(rig.effects(), NOTHING_DONE)

    def test_each_way_of_not_answering_is_named(self):
        rig = Rig(self)
        for session, cause in (("mute", "closed"), ("slow", f"no answer within {HEAD_TIMEOUT_S} s")):
            with self.subTest(session):
                self.assertEqual(rig.send(rig.request("GET", "/_temp/kept.txt", session)), UNAVAILABLE_503)
                # The line that names this way; a late line of the way
                # before (a loaded machine) is passed over.
                line = wait_line(rig.server, cause)
                self.assertIn("access check", line)
                self.assertIn(CHECK_PATH, line)
                self.assertIn(rig.login.backend.address, line)
        self.assertEqual(rig.effects(), NOTHING_DONE)


class Cache(unittest.TestCase):
    CACHE_S = 2

    def test_an_answer_counts_only_for_its_method_and_path(self):
        """A read-only session allowed to read must still be asked about a
        write; an answer for one path says nothing of another."""
        rig = Rig(self, env={"WEBKVD_AUTH_CACHE": "60"})
        rig.login.by_method = True  # "reader": GET allowed, anything else 403
        # Each row: the request, and whether it must reach the login again.
        rows = [
            ("first read", rig.request("GET", "/_temp/kept.txt", "reader"), True),
            ("the same read again", rig.request("GET", "/_temp/kept.txt", "reader"), False),
            ("the same path, another method", rig.request("POST", "/_temp/kept.txt", "reader", b"x"), True),
            ("a write to the store", rig.api_call_request("reader"), True),
            ("another path", rig.request("GET", "/_temp/other.txt", "reader"), True),
            ("a query", rig.request("GET", "/_temp/kept.txt?x=1", "reader"), True),
            ("another spelling of the path", rig.request("GET", "/_temp/%6Bept.txt", "reader"), True),
            ("lower-case method", rig.request("get", "/_temp/kept.txt", "reader"), True),
        ]
        for what, data, asked in rows:
            with self.subTest(what):
                before = len(rig.login.checks())
                rig.send(data)
                time.sleep(0.1)
                self.assertEqual(len(rig.login.checks()) - before, 1 if asked else 0)
        self.assertEqual(rig.effects(), NOTHING_DONE)

    def test_an_anonymous_answer_is_never_remembered(self):
        """A login that lets anonymous clients read one thing must not open
        everything to every client without credentials."""
        rig = Rig(self, env={"WEBKVD_AUTH_CACHE": "60"})
        rig.login.anonymous = allow
        for _ in range(3):
            self.assertTrue(rig.send(rig.request("GET", "/_temp/kept.txt")).endswith(b"an uploaded file\n"))
        self.assertEqual(len(rig.login.wait_checks(3)), 3)
        rig.login.anonymous = refuse_401
        self.assertEqual(rig.send(rig.request("GET", "/_temp/kept.txt")), REFUSED_401)
        self.assertEqual(rig.send(rig.api_call_request(None)), REFUSED_401)
        self.assertEqual(rig.effects(), NOTHING_DONE)

    def test_an_allowing_answer_is_remembered_per_credentials_for_a_while(self):
        rig = Rig(self, env={"WEBKVD_AUTH_CACHE": str(self.CACHE_S)})
        get = lambda session, extra=(): rig.send(rig.request("GET", "/_temp/kept.txt", session, headers=extra))
        self.assertTrue(get("good").endswith(b"an uploaded file\n"))
        self.assertTrue(get("good").endswith(b"an uploaded file\n"))
        self.assertEqual(len(rig.login.checks()), 1)
        # Other credentials are asked about; refusals are never remembered.
        get("good", ["Authorization: Basic eDp5"])
        self.assertEqual(get(None), REFUSED_401)
        self.assertEqual(get(None), REFUSED_401)
        self.assertEqual(len(rig.login.checks()), 4)
        time.sleep(self.CACHE_S + 0.5)
        get("good")
        self.assertEqual(len(rig.login.checks()), 5)


class ReplacedSet(unittest.TestCase):
    def test_the_listed_prefixes_replace_the_protected_set(self):
        cases = [
            ("/_temp/, /_ROOT/", {"/_temp/kept.txt": True, "/_root/index.html": True, "/_api/auth.": False,
                                  "/mark.cgi": False, "/index.html": False}),
            ("cgi", {"/mark.cgi": True, "/_root/mark.cgi": True, "/_temp/kept.txt": False,
                     "/_root/index.html": False}),
        ]
        for protect, paths in cases:
            with self.subTest(protect):
                rig = Rig(self, env={"WEBKVD_AUTH_PROTECT": protect})
                for path, checked in paths.items():
                    reply = rig.send(rig.request("GET", path))
                    self.assertEqual(reply == REFUSED_401, checked, (path, reply[:100]))


SECRET = b"the device's secret\n"
# Every way an attacker may spell the one protected file: the web root's
# alias, repeated slashes, escapes, dot segments, an escaped slash.
SECRET_SPELLINGS = [
    "/private/secret.txt",
    "/_root/private/secret.txt",
    "//private/secret.txt",
    "///private//secret.txt",
    "/%70rivate/secret.txt",
    "/%70%72%69%76%61%74%65/secret.txt",
    "/private/%73ecret.txt",
    "/./private/secret.txt",
    "/%2e/private/secret.txt",
    "/a/../private/secret.txt",
    "/a/%2e%2e/private/secret.txt",
    "/private%2fsecret.txt",
    "/_root//private/secret.txt",
    "/_root/%70rivate/secret.txt",
    "/_root/./private/secret.txt",
    "/_root/x/../private/secret.txt",
]
# Spellings that name no file of webkvd's (the alias is not decoded): they go
# to the backend, and the file never leaves.
SECRET_ELSEWHERE = ["/%5Froot/private/secret.txt", "/_ROOT/private/secret.txt"]


class ProtectedSpellings(unittest.TestCase):
    """Protection is decided on the file a path reaches, not on how the
    path is written."""

    def add_secret(self, rig, folder):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "secret.txt"), "wb") as f:
            f.write(SECRET)

    def test_every_spelling_of_a_protected_folder_is_protected(self):
        rig = Rig(self, env={"WEBKVD_AUTH_PROTECT": "/private/"})
        self.add_secret(rig, os.path.join(rig.box.www, "private"))
        for path in SECRET_SPELLINGS:
            with self.subTest(path):
                for proto_head in ("GET", "HEAD"):
                    reply = rig.send(rig.request(proto_head, path))
                    self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:100])
                    self.assertNotIn(SECRET, reply)
        for path in SECRET_ELSEWHERE:
            with self.subTest(path):
                self.assertTrue(rig.send(rig.request("GET", path)).endswith(b"backend page"))
        # The owner of a session still gets it, by its plain name.
        self.assertTrue(rig.send(rig.request("GET", "/private/secret.txt", "good")).endswith(SECRET))
        # Other files stay open, however they are spelled.
        for path in ("/index.html", "//index.html", "/_root/index.html", "/%69ndex.html"):
            with self.subTest(path):
                self.assertTrue(rig.send(rig.request("GET", path)).startswith(b"HTTP/1.1 200 OK"))

    def test_an_upload_directory_inside_the_web_root_is_protected_there_too(self):
        """The upload directory's files are protected (as /_temp/ is) by
        default, also where the web root reaches them."""
        box = Sandbox()
        self.addCleanup(box.cleanup)
        uploads = os.path.join(box.www, "uploads")
        self.add_secret(self, uploads)
        port = free_port()
        login = Login()
        self.addCleanup(login.backend.stop)
        env = dict(box.env, WEBKVD_AUTH_URL=CHECK_PATH, WEBKVD_UPLOAD_DIR=uploads + "/")
        server = Webkvd(["-p", f"127.0.0.1:{port}", "-r", login.backend.address, "-w", box.www], env)
        self.addCleanup(server.stop)
        self.assertTrue(wait_for_port(port))
        for path in ("/_temp/secret.txt", "/uploads/secret.txt", "//uploads/secret.txt", "/_root/uploads/secret.txt",
                     "/%75ploads/secret.txt", "/a/../uploads/secret.txt", "/_root/uploads/"):
            with self.subTest(path):
                reply = exchange(port, f"GET {path} HTTP/1.1\r\nHost: device.local\r\n\r\n".encode())
                self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:100])
                self.assertNotIn(SECRET, reply)


class SetUp(unittest.TestCase):
    def test_unusable_settings_stop_the_server(self):
        cases = [
            ("no backend", {}, False, "needs a backend to ask"),
            ("not a path", {"WEBKVD_AUTH_URL": "login/check"}, True, "must be a path"),
            ("bad cache", {"WEBKVD_AUTH_CACHE": "soon"}, True, "WEBKVD_AUTH_CACHE must be"),
            ("bad prefix", {"WEBKVD_AUTH_PROTECT": "/_api/,api"}, True, "WEBKVD_AUTH_PROTECT takes"),
            ("empty set", {"WEBKVD_AUTH_PROTECT": " , "}, True, "WEBKVD_AUTH_PROTECT takes"),
        ]
        for what, env, with_backend, line in cases:
            with self.subTest(what):
                box = Sandbox()
                self.addCleanup(box.cleanup)
                full = dict(box.env, WEBKVD_AUTH_URL=CHECK_PATH)
                full.update(env)
                args = ["-p", f"127.0.0.1:{free_port()}", "-w", box.www]
                if with_backend:
                    args += ["-r", f"127.0.0.1:{free_port()}"]
                server = Webkvd(args, full)
                self.assertEqual(server.wait(), 1)
                self.assertIn(line, server.rest_of_output())
                server.stop()


if __name__ == "__main__":
    unittest.main()
