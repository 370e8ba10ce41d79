"""What reaches the backend through the proxy, byte for byte: requests
whose body framing or Host the backend could read otherwise are refused
before any byte goes out; lengths reach it in one spelling; hop-by-hop
headers stay behind; the backend learns the client's address and scheme.
Also which request paths the web-root file test lets near the file system."""

import os
import unittest

from support.fake_backend import FakeBackend, ProxyRig, Reply

BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
FAILED = b"HTTP/1.1 500 Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
CHUNKED_HELLO = b"5\r\nhello\r\n0\r\n\r\n"
CLIENT = "127.0.0.1"


def head(start, header_lines, body=b""):
    return (start + "\r\n" + "".join(l + "\r\n" for l in header_lines) + "\r\n").encode("latin-1") + body


class RefusedFraming(unittest.TestCase):
    """A fresh backend per test, so that every byte it reads is accounted for."""

    def setUp(self):
        self.backend = FakeBackend()
        self.rig = ProxyRig(self.backend, https=True)

    def tearDown(self):
        self.rig.stop()

    def send(self, raw):
        b = self.rig.browser()
        try:
            b.send(raw)
            return b.read_to_close()
        finally:
            b.close()

    def test_each_malformed_spelling_gets_400_and_nothing_reaches_the_backend(self):
        post = "POST /smuggle HTTP/1.1"
        cases = [  # name, request
            ("chunked twice in one value", head(post, ["Host: h", "Transfer-Encoding: chunked, chunked"], CHUNKED_HELLO)),
            ("another coding before chunked", head(post, ["Host: h", "Transfer-Encoding: gzip, chunked"], CHUNKED_HELLO)),
            ("chunked before another coding", head(post, ["Host: h", "Transfer-Encoding: chunked, gzip"], CHUNKED_HELLO)),
            ("an unknown coding alone", head(post, ["Host: h", "Transfer-Encoding: gzip", "Content-Length: 5"], b"hello")),
            ("identity", head(post, ["Host: h", "Transfer-Encoding: identity"], b"hello")),
            ("a parameter", head(post, ["Host: h", "Transfer-Encoding: chunked;x=1"], CHUNKED_HELLO)),
            ("a vertical tab before it", head(post, ["Host: h", "Transfer-Encoding: \x0bchunked"], CHUNKED_HELLO)),
            ("a blank before the colon", head(post, ["Host: h", "Transfer-Encoding : chunked"], CHUNKED_HELLO)),
            ("folded onto the next line", head(post, ["Host: h", "Transfer-Encoding:", " chunked"], CHUNKED_HELLO)),
            ("folded after chunked", head(post, ["Host: h", "Transfer-Encoding: chunked", " , gzip"], CHUNKED_HELLO)),
            ("the header twice", head(post, ["Host: h", "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"],
                                      CHUNKED_HELLO)),
            ("the header twice, any case", head(post, ["Host: h", "Transfer-Encoding: chunked",
                                                       "transfer-encoding: CHUNKED"], CHUNKED_HELLO)),
            ("an empty second header", head(post, ["Host: h", "Transfer-Encoding: chunked", "Transfer-Encoding:"],
                                            CHUNKED_HELLO)),
            ("chunked on HTTP/1.0", head("POST /smuggle HTTP/1.0", ["Host: h", "Transfer-Encoding: chunked"],
                                         CHUNKED_HELLO)),
            ("HTTP/1.1 without Host", head("GET /smuggle HTTP/1.1", ["Content-Length: 0"])),
            ("two Host headers", head("GET /smuggle HTTP/1.1", ["Host: a", "Host: b"])),
            ("the same Host twice", head("GET /smuggle HTTP/1.1", ["Host: h", "host: h"])),
            ("two Host headers on HTTP/1.0", head("GET /smuggle HTTP/1.0", ["Host: a", "Host: b"])),
        ]
        for name, raw in cases:
            with self.subTest(name):
                self.assertEqual(self.send(raw), BAD_REQUEST)
        self.assertEqual(self.backend.received(), b"")
        self.assertEqual(self.backend.connection_count(), 0)
        # The proxy still forwards; the backend's first bytes are this request's.
        marker = head("GET /marker HTTP/1.1", ["Host: h", "Content-Length: 0"])
        b = self.rig.browser()
        b.send(marker)
        self.assertEqual(b.read_reply().status, 200)
        b.close()
        self.assertTrue(self.backend.received().startswith(b"GET /marker HTTP/1.1\r\n"))

    def test_lengths_that_disagree_keep_the_framing_refusal(self):
        for name, lines in (("in one list", ["Content-Length: 5, 6"]),
                            ("in two headers", ["Content-Length: 5", "Content-Length: 6"]),
                            ("a length beside chunked", ["Content-Length: 5", "Transfer-Encoding: chunked"])):
            with self.subTest(name):
                self.assertEqual(self.send(head("POST /smuggle HTTP/1.1", ["Host: h", *lines], b"hello")), FAILED)
        self.assertEqual(self.backend.received(), b"")

    def test_accepted_framing_reaches_the_backend_in_one_spelling(self):
        cases = [  # name, header lines, body sent, exact head lines the backend gets (before X-Forwarded-*)
            ("list of agreeing lengths", ["Content-Length: 5, 5"], b"hello", ["Content-Length: 5"]),
            ("list without blanks", ["Content-Length: 5,5,5"], b"hello", ["Content-Length: 5"]),
            ("the same length twice", ["Content-Length: 5", "content-length: 5"], b"hello", ["Content-Length: 5"]),
            ("chunked in capitals", ["Transfer-Encoding: CHUNKED"], CHUNKED_HELLO, ["Transfer-Encoding: CHUNKED"]),
            ("chunked after a tab", ["Transfer-Encoding:\tchunked  "], CHUNKED_HELLO, ["Transfer-Encoding: chunked"]),
        ]
        for i, (name, lines, body, want) in enumerate(cases):
            with self.subTest(name):
                b = self.rig.browser()
                b.send(head(f"POST /ok{i} HTTP/1.1", ["Host: h", *lines], body))
                self.assertEqual(b.read_reply().status, 200)
                b.close()
                req = self.backend.wait_requests(i + 1)[i]
                self.assertEqual(req.header_lines, ["Host: h", *want, f"X-Forwarded-For: {CLIENT}",
                                                    "X-Forwarded-Proto: http", "Connection: keep-alive"])
                self.assertEqual(req.body, b"hello")
        # One request after another on one link, each whole: nothing was left
        # over to be read as the start of the next.
        self.assertEqual(self.backend.connection_count(), 1)
        self.assertEqual([r.target for r in self.backend.requests], [f"/ok{i}" for i in range(len(cases))])


class ForwardedHeaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reply = Reply.ok()
        cls.backend = FakeBackend(lambda req: cls.reply)
        cls.rig = ProxyRig(cls.backend, https=True)

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def exchange(self, lines, tls=False):
        before = len(self.backend.requests)
        b = self.rig.browser(tls)
        try:
            b.send(head("GET /h HTTP/1.1", ["Host: h", *lines, "Content-Length: 0"]))
            reply = b.read_reply()
        finally:
            b.close()
        return self.backend.wait_requests(before + 1)[before], reply

    def test_hop_by_hop_headers_stay_on_their_hop_both_ways(self):
        # (An upgrade to WebSocket keeps its Upgrade: test_proxy_websocket.)
        ForwardedHeaders.reply = Reply([("send", Reply.head("200 OK", [
            ("Content-Length", "2"), ("Keep-Alive", "timeout=5"), ("Connection", "keep-alive, X-Backend-Hop"),
            ("X-Backend-Hop", "1"), ("Trailer", "X-T"), ("X-Kept", "r"), ("Upgrade", "h2c"),
            ("Proxy-Connection", "keep-alive")]) + b"ok")])
        req, reply = self.exchange([
            "Keep-Alive: timeout=99", "Proxy-Connection: keep-alive", "TE: trailers", "Trailer: X-T",
            "Upgrade: h2c", "Connection: Upgrade, X-Drop-A,x-drop-b", "X-Drop-A: 1", "X-Kept: 1",
            "CONNECTION: X-Drop-C , Content-Length, Host", "X-DROP-B: 2", "x-drop-c: 3", "X-Kept-Too: 2"])
        self.assertEqual(req.header_lines, [
            "Host: h", "X-Kept: 1", "X-Kept-Too: 2", "Content-Length: 0", f"X-Forwarded-For: {CLIENT}",
            "X-Forwarded-Proto: http", "Connection: keep-alive"])
        # Neither side asked for plain keep-alive, so the browser's connection closes.
        self.assertEqual(reply.header_lines, ["Content-Length: 2", "X-Kept: r", "Connection: close"])
        self.assertEqual(reply.body, b"ok")

    def test_client_address_and_scheme(self):
        ForwardedHeaders.reply = Reply.ok()
        cases = [  # name, over TLS, client's header lines, X-Forwarded-For, X-Forwarded-Proto
            ("none given", False, [], CLIENT, "http"),
            ("none given, over TLS", True, [], CLIENT, "https"),
            ("a list given", False, ["X-Forwarded-For: 203.0.113.9, 10.0.0.1"], f"203.0.113.9, 10.0.0.1, {CLIENT}",
             "http"),
            ("two headers given", False, ["X-Forwarded-For: 203.0.113.9", "x-forwarded-for: 10.0.0.1"],
             f"203.0.113.9, 10.0.0.1, {CLIENT}", "http"),
            ("a forged scheme", False, ["X-Forwarded-Proto: https"], CLIENT, "http"),
            ("a forged scheme over TLS", True, ["X-Forwarded-Proto: http", "x-forwarded-proto: gopher"], CLIENT,
             "https"),
        ]
        for name, tls, lines, forwarded_for, proto in cases:
            with self.subTest(name):
                req, _ = self.exchange(lines, tls)
                self.assertEqual(req.header_values("X-Forwarded-For"), [forwarded_for])
                self.assertEqual(req.header_values("X-Forwarded-Proto"), [proto])


class WebRootLookup(unittest.TestCase):
    """A path that leaves the web root is not a file of the web root, even
    where the file it names exists: it goes to the backend like a missing
    file, and the file is never served."""

    SECRET = b"secret-next-to-the-web-root"

    @classmethod
    def setUpClass(cls):
        cls.backend = FakeBackend(lambda req: Reply.ok(b"from the backend"))
        cls.rig = ProxyRig(cls.backend)
        box = cls.rig.sandbox
        with open(os.path.join(box.dir, "secret.txt"), "wb") as f:
            f.write(cls.SECRET)
        os.makedirs(os.path.join(box.www, "sub"))
        with open(os.path.join(box.www, "sub", "in.txt"), "w") as f:
            f.write("inside\n")
        with open(os.path.join(box.www, "my file.txt"), "w") as f:
            f.write("spaced\n")

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def get(self, target):
        b = self.rig.browser()
        try:
            b.send(head(f"GET {target} HTTP/1.1", ["Host: h", "Content-Length: 0"]))
            return b.read_reply()
        finally:
            b.close()

    def test_paths_leaving_the_root_go_to_the_backend(self):
        www = os.path.basename(self.rig.sandbox.www)
        climbs = ["/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
                  "/.%2e/secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/..\\secret.txt", "/..%5csecret.txt",
                  "/sub/..%2f..%2fsecret.txt", f"/../{www}/sub/in.txt", "/./sub/in.txt", "/sub/./in.txt",
                  "/sub/in.txt%00.txt", "/sub%5cin.txt"]
        for target in climbs:
            with self.subTest(target):
                before = len(self.backend.requests)
                reply = self.get(target)
                self.assertEqual(reply.body, b"from the backend")
                self.assertEqual(self.backend.wait_requests(before + 1)[before].target, target)

    def test_files_inside_the_root_are_served_decoded(self):
        for target, body in (("/sub/in.txt", b"inside\n"), ("/sub/in%2etxt", b"inside\n"),
                             ("/my%20file.txt", b"spaced\n"), ("//sub//in.txt", b"inside\n")):
            with self.subTest(target):
                before = len(self.backend.requests)
                reply = self.get(target)
                self.assertEqual((reply.status, reply.body), (200, body))
                self.assertEqual(len(self.backend.requests), before)


if __name__ == "__main__":
    unittest.main()
