"""Attacks through the backend links, by a client without a session, against
a backend as lax as many device servers are (support.fake_backend.LaxBackend):
it leaves the body of a GET, a HEAD or an over-long POST unread, and a
lower-case "head" gets a body from it.

What must hold whatever the client sends: the access check's answer comes
from a link that carried nothing but checks, so no planted request can
answer it; protected routes stay refused and do nothing; the backend never
completes a planted request; and the next client's reply carries nothing
of an earlier client's exchange."""

import json
import os
import socket
import ssl
import time
import unittest
import urllib.parse

from support.fake_backend import LaxBackend
from support.proc import Larkd
from support.upload_http import form, part, post_head
from support.webkvd_process import Sandbox, Webkvd, free_port, make_certificate, wait_for_port

CHECK_PATH = LaxBackend.CHECK_PATH
HEAD_TIMEOUT_S = 3
WAIT_S = 20.0
PLANTED_TARGET = "/planted.html"
# The start of a request, which the backend reads as its next request once
# it leaves the body unread: whatever webkvd sends on that link next would
# complete it, and its 200 would answer that.
PLANTED = f"GET {PLANTED_TARGET} HTTP/1.1\r\nHost: x\r\nX-Pad: ".encode()
MARKING_CGI = """#!/bin/sh
touch "$DOCUMENT_ROOT/../cgi-ran"
printf 'Content-Type: text/plain\\r\\n\\r\\nprogram output\\n'
"""
MARKING_SCRIPT = """#!/bin/sh
touch "$(dirname "$0")/../script-ran"
"""
NOTHING_DONE = {"store": None, "script": False, "program": False, "upload": False}
# A reply head an attacker would like the next client to read.
POISON = b"HTTP/1.1 200 OK\r\nSet-Cookie: session=ATTACKER\r\nX-Pad: "


def desync_requests():
    """The smuggling vectors: a body that the backend does not read."""
    over_limit = PLANTED + b"a" * (LaxBackend.MAX_FORM_BYTES + 1)
    return [
        ("GET with a body", b"GET /any HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(PLANTED), PLANTED)),
        ("HEAD with a body", b"HEAD /any HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(PLANTED), PLANTED)),
        ("GET with a chunked body", b"GET /any HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
         % (len(PLANTED), PLANTED)),
        ("DELETE with a body", b"DELETE /any HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(PLANTED), PLANTED)),
        ("OPTIONS with a body", b"OPTIONS /any HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
         % (len(PLANTED), PLANTED)),
        ("over-limit POST", b"POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(over_limit), over_limit)),
    ]


class Rig:
    """larkd, the lax backend and webkvd on HTTP and HTTPS with the check on."""

    def __init__(self, test):
        self.box = Sandbox()
        test.addCleanup(self.box.cleanup)
        self.store = Larkd(test, sock=self.box.env["LARKD_SOCKET"]).start()
        self.backend = LaxBackend()
        test.addCleanup(self.backend.stop)
        script = os.path.join(self.box.scripts, "mark")
        with open(script, "w") as f:
            f.write(MARKING_SCRIPT)
        os.chmod(script, 0o755)
        cgi = os.path.join(self.box.www, "mark.cgi")
        with open(cgi, "w") as f:
            f.write(MARKING_CGI)
        os.chmod(cgi, 0o755)
        with open(os.path.join(self.box.upload, "kept.txt"), "wb") as f:
            f.write(b"an uploaded file\n")
        self.port = free_port()
        self.tls_port = free_port()
        pem, _, _ = make_certificate(self.box.dir)
        env = dict(self.box.env, WEBKVD_AUTH_URL=CHECK_PATH, WEBKVD_HEAD_TIMEOUT=str(HEAD_TIMEOUT_S))
        self.server = Webkvd(["-p", f"127.0.0.1:{self.port}", "-s", f"127.0.0.1:{self.tls_port}", "-c", pem,
                              "-r", self.backend.address, "-w", self.box.www], env)
        test.addCleanup(self.server.stop)
        assert wait_for_port(self.port) and wait_for_port(self.tls_port)

    def connect(self, tls):
        raw = socket.create_connection(("127.0.0.1", self.tls_port if tls else self.port), timeout=WAIT_S)
        if not tls:
            return raw
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return ctx.wrap_socket(raw)

    def send(self, data, tls=False, wait_close=True):
        """data on a new connection; everything read until the close (or,
        with wait_close false, one reply by its Content-Length, or its head
        alone when the request is a HEAD)."""
        head_only = data.startswith(b"HEAD ")
        out = b""
        with self.connect(tls) as s:
            s.sendall(data)
            while True:
                if not wait_close and b"\r\n\r\n" in out:
                    head, _, body = out.partition(b"\r\n\r\n")
                    if head_only:
                        return out
                    length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                    if length and len(body) >= int(length[0].split(b":")[1]):
                        return out
                try:
                    piece = s.recv(65536)
                except (ConnectionResetError, socket.timeout, ssl.SSLError):
                    break
                if not piece:
                    break
                out += piece
        return out

    def protected_requests(self):
        """One request of every protected kind, without credentials."""
        call = json.dumps({"method": "mark", "id": 7, "fields": {"attack.key": "stored"}}).encode()
        upload = form(part("up.txt", b"uploaded content"))
        return [
            ("listing", b"GET /_api/attack. HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("write and script", b"POST /_api/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(call), call)),
            ("temp file", b"GET /_temp/kept.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("program", b"GET /mark.cgi HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("upload", post_head("/_upload", len(upload)) + upload),
        ]

    def effects(self):
        r = self.store.rook("get", "attack.key")
        return {
            "store": (r.stdout.decode().strip() or None) if r.returncode == 0 else None,
            "script": os.path.exists(self.box.path("script-ran")),
            "program": os.path.exists(self.box.path("cgi-ran")),
            "upload": os.path.exists(os.path.join(self.box.upload, "up.txt")),
        }


class Desync(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(self)

    def test_a_planted_request_never_answers_the_access_check(self):
        rig = self.rig
        for tls in (False, True):
            for vector, attack in desync_requests():
                for what, request in rig.protected_requests():
                    with self.subTest(vector, protected=what, tls=tls):
                        reply = rig.send(attack, tls, wait_close=False)
                        self.assertTrue(reply.startswith(b"HTTP/1.1 "), reply[:100])
                        refused = rig.send(request, tls)
                        self.assertTrue(refused.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), refused[:200])
                        self.assertIn(b"X-Content-Type-Options: nosniff\r\n", refused)
        self.assertEqual(rig.effects(), NOTHING_DONE)
        seen = rig.backend.seen()
        # The backend never completed a planted request, and every check came
        # on a connection that carried nothing but checks.
        self.assertEqual([r for r in seen if r.target == PLANTED_TARGET], [])
        check_links = {r.conn_id for r in seen if r.target == CHECK_PATH}
        client_links = {r.conn_id for r in seen if r.target != CHECK_PATH}
        self.assertTrue(check_links)
        self.assertEqual(check_links & client_links, set())
        for check in rig.backend.checks():
            self.assertEqual(check.method, "GET")
            self.assertIsNone(check.header("Content-Length"))
            self.assertIsNone(check.header("Transfer-Encoding"))
            self.assertIsNone(check.header("X-Pad"))

    def test_the_next_client_gets_its_own_reply(self):
        """A planted request must not be answered to the next client of a
        pooled link either."""
        rig = self.rig
        for tls in (False, True):
            for vector, attack in desync_requests():
                with self.subTest(vector, tls=tls):
                    rig.send(attack, tls, wait_close=False)
                    for n in range(3):
                        target = f"/victim-{n}"
                        reply = rig.send(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(), tls)
                        self.assertTrue(reply.endswith(b"\r\n\r\nbackend page " + target.encode()), reply[-200:])
        self.assertEqual([r for r in rig.backend.seen() if r.target == PLANTED_TARGET], [])


class Poisoning(unittest.TestCase):
    """Bytes after a reply must never reach the next client: a body the
    backend sends to a method that only looks like HEAD, or bytes it sends
    after a complete reply."""

    def setUp(self):
        self.rig = Rig(self)

    def victim_is_clean(self, tls):
        for n in range(3):
            target = f"/page-{n}"
            reply = self.rig.send(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(), tls)
            self.assertNotIn(b"ATTACKER", reply)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:100])
            self.assertTrue(reply.endswith(b"\r\n\r\nbackend page " + target.encode()), reply[-200:])

    def test_methods_that_only_look_like_head_get_their_body(self):
        say = urllib.parse.quote(POISON)
        for tls in (False, True):
            for method in ("head", "Head", "hEAD"):
                with self.subTest(method, tls=tls):
                    reply = self.rig.send(f"{method} /reflect?say={say} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), tls,
                                          wait_close=False)
                    # An unknown method's reply is framed by its own headers:
                    # the body is the attacker's, and goes to the attacker.
                    self.assertTrue(reply.endswith(POISON), reply[-200:])
                    self.victim_is_clean(tls)
            with self.subTest("HEAD", tls=tls):
                # Read to the close, so that a body sent after the head
                # would be seen.
                reply = self.rig.send(f"HEAD /reflect?say={say} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), tls)
                self.assertTrue(reply.endswith(b"\r\n\r\n"), reply[-200:])
                self.assertNotIn(b"ATTACKER", reply)
                self.victim_is_clean(tls)

    def test_bytes_after_a_complete_reply_are_dropped_with_the_link(self):
        for tls in (False, True):
            for extra in (POISON, b"HTTP/1.1 200 OK\r\nSet-Cookie: session=ATTACKER\r\nContent-Length: 0\r\n\r\n",
                          b"\r\n", b"x"):
                with self.subTest(extra=extra[:20], tls=tls):
                    say = urllib.parse.quote(extra)
                    reply = self.rig.send(f"GET /extra?say={say} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), tls,
                                          wait_close=False)
                    self.assertTrue(reply.endswith(b"\r\n\r\nok"), reply[-200:])
                    self.victim_is_clean(tls)


class ForwardedHeaders(unittest.TestCase):
    """What the backend hears of who the client is comes from webkvd alone."""

    def test_client_claims_are_not_passed_on(self):
        rig = Rig(self)
        claims = b"Forwarded: for=10.9.9.9\r\nX-Real-IP: 10.9.9.9\r\nx-real-ip: 10.9.9.8\r\nFORWARDED: for=x\r\n"
        rig.send(b"GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + claims + b"\r\n")
        rig.send(b"GET /_temp/kept.txt HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.9.9.9\r\n" + claims + b"\r\n")
        page = [r for r in rig.backend.seen() if r.target == "/page"][0]
        check = rig.backend.checks()[0]
        for req in (page, check):
            self.assertEqual(req.header_values("Forwarded"), [])
            self.assertEqual(req.header_values("X-Real-IP"), [])
        self.assertEqual(page.header("X-Forwarded-For"), "127.0.0.1")
        # The check hears only the address webkvd saw, not the client's list.
        self.assertEqual(check.header_values("X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(check.header("X-Forwarded-Proto"), "http")


if __name__ == "__main__":
    unittest.main()
