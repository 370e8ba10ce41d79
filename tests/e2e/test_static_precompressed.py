"""Stored compressed forms of web-root files: FILE.br and FILE.gz sent to the
clients whose Accept-Encoding takes them, and a FILE.gz without FILE
unpacked on the fly for those that take no gzip."""

import gzip
import os
import shutil
import socket
import ssl
import subprocess
import time
import unittest

from support.webkvd_process import Sandbox, Webkvd, field, status, free_port, make_certificate, wait_for_port
from support.webkvd_process import exchange as raw_exchange

SECRET = b"TOP SECRET"
CSS = b"".join(b".c%d { color: #%06x; margin: %dpx }\n" % (i, i * 7919 % 0xFFFFFF, i % 40) for i in range(4000))
# Stands for brotli data: the server sends .br files as they are stored.
BR_BYTES = b"\x1b\x03\x00 pretend br " * 50
# Unpacks to far more than any output queue holds: a reply that buffered it
# whole would show in the server's memory.
HUGE_BYTES = 256 * 1024 * 1024
MEMORY_SLACK_KB = 32 * 1024
PAUSE_S = 1.0
MAX_UNPACKING = 32  # replies unpacked at once


def exchange(port, request, timeout=20.0):
    data = raw_exchange(port, request, timeout)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def get(port, path, *fields, method="GET", proto="HTTP/1.1"):
    extra = "".join(f"{f}\r\n" for f in fields)
    return exchange(port, f"{method} {path} {proto}\r\nHost: x\r\n{extra}\r\n".encode())


def unchunk(body):
    """The data of a chunked body and whether its last chunk came."""
    out = b""
    while True:
        line, sep, rest = body.partition(b"\r\n")
        if not sep:
            return out, False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out, True
        if len(rest) < size + 2:
            return out + rest[:size], False
        out += rest[:size]
        body = rest[size + 2:]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# Files present per name: the plain file, FILE.br, FILE.gz.
SETS = {
    "both": (True, True, True),
    "gz": (True, False, True),
    "br": (True, True, False),
    "only": (False, False, True),
    "plain": (True, False, False),
}
ID, GZ, BR = "identity", "gzip", "br"

# Accept-Encoding lines (None: no line) and the form each set is answered with,
# in the order of SETS.
CHOICES = [
    (None, (ID, ID, ID, ID, ID)),
    (["gzip"], (GZ, GZ, ID, GZ, ID)),
    (["br"], (BR, ID, BR, ID, ID)),
    (["gzip, deflate, br"], (BR, GZ, BR, GZ, ID)),
    (["br;q=0.5, gzip"], (GZ, GZ, BR, GZ, ID)),
    (["gzip;q=0.2,br;q=0.3"], (BR, GZ, BR, GZ, ID)),
    (["br;q=0, gzip;q=0"], (ID, ID, ID, ID, ID)),
    (["gzip;q=0.000"], (ID, ID, ID, ID, ID)),
    (["*"], (BR, GZ, BR, GZ, ID)),
    (["*;q=0"], (ID, ID, ID, ID, ID)),
    (["gzip;q=0, *"], (BR, ID, BR, ID, ID)),
    (["GZIP"], (GZ, GZ, ID, GZ, ID)),
    (["  Gzip ;  Q=0.8 ,BR;q=0.1"], (GZ, GZ, BR, GZ, ID)),
    (["x-gzip"], (GZ, GZ, ID, GZ, ID)),
    (["identity"], (ID, ID, ID, ID, ID)),
    (["gzip;q=0.5, identity;q=1"], (ID, ID, ID, ID, ID)),
    ([""], (ID, ID, ID, ID, ID)),
    (["gzip;q=1.5"], (ID, ID, ID, ID, ID)),
    (["gzip;q=zero"], (ID, ID, ID, ID, ID)),
    (["gzip, gzip;q=0"], (ID, ID, ID, ID, ID)),
    (["deflate, compress"], (ID, ID, ID, ID, ID)),
    (["br;q=0", "gzip"], (GZ, GZ, ID, GZ, ID)),
    (["br;q=0", "*"], (GZ, GZ, ID, GZ, ID)),
]


class Precompressed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        box = cls.box = Sandbox()
        www, up = box.www, box.upload
        cls.gz = gzip.compress(CSS, mtime=0)
        for name, (plain, br, gz) in SETS.items():
            if plain:
                write(www + f"s/{name}.css", CSS)
            if br:
                write(www + f"s/{name}.css.br", BR_BYTES)
            if gz:
                write(www + f"s/{name}.css.gz", cls.gz)
        write(www + "gzidx/index.html.gz", gzip.compress(b"<p>index</p>"))
        write(www + "run.cgi.gz", gzip.compress(b"#!/bin/sh\necho ran\n"))
        write(www + "run.shtml.gz", gzip.compress(b"<p>page</p>"))
        write(box.path("outside.gz"), gzip.compress(SECRET))
        write(www + "esc.css", CSS)
        os.symlink(box.path("outside.gz"), www + "esc.css.gz")
        os.symlink(box.path("outside.gz"), www + "esc_only.css.gz")
        write(up + "u.css", CSS)
        write(up + "u.css.gz", cls.gz)
        write(up + "u_only.css.gz", cls.gz)
        cls.port = free_port()
        cls.server = Webkvd(["-p", f"127.0.0.1:{cls.port}", "-w", www], box.env)
        assert wait_for_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.cleanup()

    def expected_body(self, coding):
        return {ID: CSS, GZ: self.gz, BR: BR_BYTES}[coding]

    def test_each_accept_encoding_against_each_set_of_files(self):
        for lines, answers in CHOICES:
            fields = [f"Accept-Encoding: {v}" for v in lines or []]
            for (name, (plain, _, _)), want in zip(SETS.items(), answers):
                for prefix in ("/s/", "/_root/s/"):
                    case = f"{prefix}{name}.css {lines}"
                    head, body = get(self.port, f"{prefix}{name}.css", *fields)
                    self.assertEqual(status(head), 200, case)
                    self.assertEqual(field(head, "Content-Type"), "text/css", case)
                    self.assertEqual(field(head, "Content-Encoding"), None if want == ID else want, case)
                    self.assertEqual(field(head, "Vary"), None if name == "plain" else "Accept-Encoding", case)
                    if want == ID and not plain:
                        # Unpacked on the fly: chunked, its length unknown.
                        self.assertEqual(field(head, "Transfer-Encoding"), "chunked", case)
                        self.assertIsNone(field(head, "Content-Length"), case)
                        body, ended = unchunk(body)
                        self.assertTrue(ended, case)
                    self.assertEqual(body, self.expected_body(want), case)

    def test_each_form_has_its_own_entity_tag_and_is_revalidated(self):
        forms = {}
        for ae, path in (("", "/s/both.css"), ("br", "/s/both.css"), ("gzip", "/s/both.css"),
                         ("", "/s/only.css"), ("gzip", "/s/only.css")):
            head, _ = get(self.port, path, f"Accept-Encoding: {ae}")
            forms[(ae, path)] = (field(head, "ETag"), field(head, "Last-Modified"))
        tags = [t for t, _ in forms.values()]
        self.assertEqual(len(set(tags)), len(tags), tags)
        for (ae, path), (tag, date) in forms.items():
            for cond in (f"If-None-Match: {tag}", f"If-Modified-Since: {date}"):
                head, body = get(self.port, path, f"Accept-Encoding: {ae}", cond)
                self.assertEqual((status(head), body), (304, b""), (ae, path, cond))
                self.assertEqual(field(head, "Vary"), "Accept-Encoding", (ae, path))
                self.assertIsNone(field(head, "Content-Encoding"), (ae, path))
        # A tag of the compressed form does not stand for the unpacked one.
        gz_tag = forms[("gzip", "/s/only.css")][0]
        head, body = get(self.port, "/s/only.css", f"If-None-Match: {gz_tag}")
        self.assertEqual(status(head), 200)
        self.assertEqual(unchunk(body)[0], CSS)

    def test_ranges_apply_to_the_bytes_sent(self):
        n = len(self.gz)
        head, body = get(self.port, "/s/gz.css", "Accept-Encoding: gzip", "Range: bytes=10-19")
        self.assertEqual((status(head), body), (206, self.gz[10:20]))
        self.assertEqual(field(head, "Content-Range"), f"bytes 10-19/{n}")
        self.assertEqual(field(head, "Content-Encoding"), "gzip")
        head, body = get(self.port, "/s/only.css", "Accept-Encoding: gzip", "Range: bytes=-5")
        self.assertEqual((status(head), body), (206, self.gz[-5:]))
        head, body = get(self.port, "/s/both.css", "Accept-Encoding: br", f"Range: bytes={len(BR_BYTES)}-")
        self.assertEqual(status(head), 416)
        self.assertEqual(field(head, "Content-Range"), f"bytes */{len(BR_BYTES)}")
        self.assertIsNone(field(head, "Content-Encoding"))  # the error's text is not compressed
        # The unpacked form has no ranges: the whole of it comes.
        head, body = get(self.port, "/s/only.css", "Range: bytes=0-9")
        self.assertEqual((status(head), field(head, "Accept-Ranges")), (200, "none"))
        self.assertEqual(unchunk(body), (CSS, True))

    def test_head_and_http_1_0(self):
        head, body = get(self.port, "/s/only.css", method="HEAD")
        self.assertEqual((status(head), body, field(head, "Content-Type")), (200, b"", "text/css"))
        head, body = get(self.port, "/s/only.css", "Accept-Encoding: gzip", method="HEAD")
        self.assertEqual((status(head), body), (200, b""))
        self.assertEqual(field(head, "Content-Length"), str(len(self.gz)))
        # HTTP/1.0 knows no chunks: the unpacked body ends with the connection.
        head, body = get(self.port, "/s/only.css", proto="HTTP/1.0")
        self.assertEqual((status(head), body), (200, CSS))
        self.assertIsNone(field(head, "Transfer-Encoding"))
        self.assertEqual(field(head, "Connection"), "close")
        self.assertEqual(status(get(self.port, "/s/only.css", method="DELETE")[0]), 405)

    def test_gz_file_named_itself_is_served_as_it_is(self):
        head, body = get(self.port, "/s/gz.css.gz", "Accept-Encoding: gzip")
        self.assertEqual((status(head), body), (200, self.gz))
        self.assertIsNone(field(head, "Content-Encoding"))
        self.assertIsNone(field(head, "Vary"))

    def test_listing_shows_a_lone_gz_under_its_plain_name(self):
        head, body = get(self.port, "/_root/s/")
        self.assertEqual(status(head), 200)
        self.assertIn(b'href="only.css"', body)
        self.assertNotIn(b"only.css.gz", body)
        self.assertIn(b'href="gz.css.gz"', body)  # beside its plain file it stays itself
        self.assertIn(b'href="gz.css"', body)

    def test_lone_gz_index_page(self):
        head, body = get(self.port, "/_root/gzidx/")
        self.assertEqual(status(head), 200)
        self.assertEqual(field(head, "Content-Type").split(";")[0], "text/html")
        self.assertEqual(unchunk(body), (b"<p>index</p>", True))

    def test_what_never_comes_from_a_stored_form(self):
        # Links out of the root count as absent, as for any file.
        head, body = get(self.port, "/esc.css", "Accept-Encoding: gzip")
        self.assertEqual((status(head), body, field(head, "Vary")), (200, CSS, None))
        for path in ("/esc_only.css", "/_root/esc_only.css"):
            for ae in ("gzip", "identity"):
                head, body = get(self.port, path, f"Accept-Encoding: {ae}")
                self.assertNotEqual(status(head), 200, (path, ae))
                self.assertNotIn(SECRET, body)
        # Programs and include pages are never unpacked from a .gz: they are
        # as missing as a name with no file at all.
        for path, missing in (("/run.cgi", "/none.cgi"), ("/run.shtml", "/none.shtml"),
                              ("/_root/run.cgi", "/_root/none.cgi")):
            head, body = get(self.port, path)
            self.assertEqual(status(head), status(get(self.port, missing)[0]), path)
            self.assertNotEqual(status(head), 200, path)
            self.assertNotIn(b"ran", body)
        # Uploads are served as stored, whatever the client takes.
        head, body = get(self.port, "/_temp/u.css", "Accept-Encoding: gzip, br")
        self.assertEqual((status(head), body), (200, CSS))
        self.assertIsNone(field(head, "Content-Encoding"))
        self.assertIsNone(field(head, "Vary"))
        self.assertEqual(status(get(self.port, "/_temp/u_only.css", "Accept-Encoding: gzip")[0]), 404)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_with_and_without_compression(self):
        url = f"http://127.0.0.1:{self.port}/s/only.css"
        for args in (["--compressed"], []):
            out = subprocess.run(["curl", "-sf", *args, url], capture_output=True, timeout=30, check=True)
            self.assertEqual(out.stdout, CSS, args)


class OverTls(unittest.TestCase):
    """Unpacking paced by the TLS transport's drain, as by the plain one's."""

    def test_unpacked_reply_arrives_whole(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        pem, _, _ = make_certificate(box.dir)
        data = os.urandom(512 * 1024) + CSS * 8  # past the output queue's high mark
        write(box.www + "app.js.gz", gzip.compress(data))
        port = free_port()
        server = Webkvd(["-s", f"127.0.0.1:{port}", "-c", pem, "-w", box.www], box.env)
        self.addCleanup(server.stop)
        self.assertTrue(wait_for_port(port))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30)) as s:
            s.sendall(b"GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = b""
            while True:
                try:
                    piece = s.recv(256 * 1024)
                except ssl.SSLZeroReturnError:
                    break
                if not piece:
                    break
                reply += piece
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertEqual(status(head.decode("latin-1")), 200)
        self.assertEqual(unchunk(body), (data, True))


class ExampleWebRoot(unittest.TestCase):
    """The example page's theme, shipped only as theme.css.gz."""

    def test_theme_comes_compressed_or_unpacked(self):
        webroot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "webroot")
        with open(os.path.join(webroot, "theme.css.gz"), "rb") as f:
            packed = f.read()
        self.assertFalse(os.path.exists(os.path.join(webroot, "theme.css")))
        box = Sandbox()
        self.addCleanup(box.cleanup)
        port = free_port()
        server = Webkvd(["-p", f"127.0.0.1:{port}", "-w", webroot + "/"], box.env)
        self.addCleanup(server.stop)
        self.assertTrue(wait_for_port(port))
        head, body = get(port, "/theme.css", "Accept-Encoding: gzip, deflate, br")
        self.assertEqual((status(head), field(head, "Content-Encoding"), body), (200, "gzip", packed))
        head, body = get(port, "/theme.css")
        self.assertEqual((status(head), field(head, "Content-Type")), (200, "text/css"))
        self.assertEqual(unchunk(body), (gzip.decompress(packed), True))
        self.assertIn(b'href="theme.css"', get(port, "/index.html")[1])


class UnpackingLimits(unittest.TestCase):
    """A huge or a broken gzip file: bounded memory, defined ends."""

    @classmethod
    def setUpClass(cls):
        box = cls.box = Sandbox()
        www = box.www
        zeros = gzip.compress(bytes(HUGE_BYTES), compresslevel=9)
        write(www + "huge.txt.gz", zeros)
        write(www + "bad.js.gz", b"this is not gzip data at all")
        cls.noise = os.urandom(1024 * 1024)
        whole = gzip.compress(cls.noise)
        write(www + "cut.bin.gz", whole[: len(whole) // 2])
        cls.port = free_port()
        cls.server = Webkvd(["-p", f"127.0.0.1:{cls.port}", "-w", www], box.env)
        assert wait_for_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.cleanup()

    def rss_kb(self):
        with open(f"/proc/{self.server.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def notice_naming(self, name):
        """Reads the server's lines until one names name; false when none comes."""
        while True:
            lines = self.server.read_lines(1, timeout=5)
            if not lines:
                return False
            if name in lines[0]:
                return True

    def test_huge_file_is_unpacked_as_the_client_reads(self):
        before = self.rss_kb()
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(b"GET /huge.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            first = s.recv(64 * 1024)
            self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first[:100])
            time.sleep(PAUSE_S)  # the client stops reading: the server must wait, not pile up
            grown = self.rss_kb() - before
            self.assertLess(grown, MEMORY_SLACK_KB, f"server grew by {grown} KiB")
            got = len(first)
            while True:
                piece = s.recv(1024 * 1024)
                if not piece:
                    break
                got += len(piece)
        self.assertGreater(got, HUGE_BYTES)  # the data and its chunk framing

    def test_unpacking_replies_are_capped_and_given_back(self):
        held = []
        try:
            # Clients that read nothing keep their replies under way.
            for _ in range(MAX_UNPACKING):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                s.sendall(b"GET /huge.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 200"))
                held.append(s)
            head, _ = get(self.port, "/huge.txt")
            self.assertEqual(status(head), 503)
            # Compressed forms need no unpacking: still served.
            head, body = get(self.port, "/huge.txt", "Accept-Encoding: gzip")
            self.assertEqual(status(head), 200)
        finally:
            for s in held:
                s.close()
        # Once those clients are gone their places are free again.
        deadline = time.monotonic() + 10
        while True:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                s.sendall(b"GET /huge.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                first = s.recv(16)
            if first.startswith(b"HTTP/1.1 200") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first)

    def test_broken_files_end_in_a_defined_way(self):
        # Not gzip at all: nothing was sent yet, so a whole error reply.
        head, body = get(self.port, "/bad.js")
        self.assertEqual(status(head), 500)
        self.assertTrue(self.notice_naming("bad.js.gz"))
        # Cut short: the part that unpacked, then the close without the last chunk.
        head, body = get(self.port, "/cut.bin")
        self.assertEqual(status(head), 200)
        data, ended = unchunk(body)
        self.assertFalse(ended)
        self.assertLess(len(data), len(self.noise))
        self.assertEqual(data, self.noise[: len(data)])
        # The server goes on serving.
        self.assertEqual(status(get(self.port, "/index.html")[0]), 200)


if __name__ == "__main__":
    unittest.main()
