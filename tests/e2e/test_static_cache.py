"""The open-file cache of the web root seen from a client: a change on disk
is served at once, never a stale byte, never a byte from outside the root,
and a reply from the cache is the reply the open-file path gives.  Each
request asks for keep-alive; files of the root are answered and closed."""

import gzip
import os
import shutil
import socket
import time
import unittest

from support.webkvd_process import Sandbox, Webkvd, field, status, free_port, unchunk, wait_for_port
from support.webkvd_process import exchange as raw_exchange

SECRET = b"TOP SECRET"
# A cached reply larger than a small receive window, read only after a pause:
# the server's last write before its close cannot go in one piece.
LARGE_CACHED = bytes(range(256)) * 250
SMALL_WINDOW = 4096
READER_PAUSE_S = 0.3
WARM_UPS = 2  # the first request fills the cache, the next one is a hit
# A stylesheet that unpacks to several chunks of a streamed reply.
CSS = b"".join(b".c%d { color: #%06x; margin: %dpx }\n" % (i, i * 7919 % 0xFFFFFF, i % 40) for i in range(4000))


def exchange(port, request):
    data = raw_exchange(port, request)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def get(port, path, *fields, method="GET", proto="HTTP/1.1"):
    extra = "".join(f"{f}\r\n" for f in fields)
    return exchange(port, f"{method} {path} {proto}\r\nHost: x\r\nConnection: keep-alive\r\n{extra}\r\n".encode())


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def rename_over(path, data):
    """data written beside path, then renamed over it."""
    write(path + ".tmp", data)
    os.rename(path + ".tmp", path)


def write_through_second_name(box, path, data):
    """data written through a name of the file at path made later, outside
    the root (one per directory of the root)."""
    second = box.path("second-" + os.path.basename(os.path.dirname(path)))
    os.link(path, second)
    with open(second, "r+b") as f:
        f.write(data)


def rewrite_same_size_same_second(path, data):
    """New bytes of the same length, the modification time set back to what
    it was: neither size nor time tells the change."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


class StaticCache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        write(cls.box.path("outside/f.txt"), SECRET)
        write(cls.box.path("outside.txt"), SECRET)
        os.makedirs(cls.box.www + "ref.dir")
        os.symlink(cls.box.path("outside.txt"), cls.box.www + "ref_link.txt")
        cls.port = free_port()
        cls.server = Webkvd(["-p", f"127.0.0.1:{cls.port}", "-w", cls.box.www], cls.box.env)
        assert wait_for_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.cleanup()

    def www(self, rel):
        return self.box.www + rel

    def warm(self, path, *fields):
        for _ in range(WARM_UPS):
            head, body = get(self.port, path, *fields)
            self.assertEqual(status(head), 200, path)
        return head, body

    def cached_and_uncached(self, rel, requests, proto, kept_out_by):
        """The replies to requests for /rel from the cache, then with a second
        name made for the file kept_out_by (which keeps it out of the cache:
        a write through that name would go unseen), asserted equal."""
        def replies():
            return [get(self.port, "/" + rel, *r[1:], method=r[0], proto=proto) for r in requests]

        cached = replies()
        os.link(self.www(kept_out_by), self.box.path("second-name"))
        try:
            uncached = replies()
        finally:
            os.remove(self.box.path("second-name"))
        self.assertEqual(cached, uncached)
        self.assertEqual(replies(), cached)  # cached again
        return cached

    def test_a_large_cached_reply_reaches_a_slow_reader_whole(self):
        write(self.www("large.bin"), LARGE_CACHED)
        self.warm("/large.bin")
        for _ in range(2):
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_WINDOW)
                s.connect(("127.0.0.1", self.port))
                s.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(READER_PAUSE_S)
                data = b""
                while piece := s.recv(65536):
                    data += piece
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertEqual(status(head.decode("latin-1")), 200)
            self.assertEqual(body, LARGE_CACHED)

    def test_a_change_is_served_at_once(self):
        missing = status(get(self.port, "/never-there.txt")[0])
        link_out = status(get(self.port, "/ref_link.txt")[0])
        directory = status(get(self.port, "/ref.dir")[0])
        old = b"old bytes of the file, 40 bytes long...\n"
        new = b"NEW BYTES OF THE FILE, 40 BYTES LONG!!!\n"
        outside = self.box.path("outside")

        def link_out_of_root(p):
            os.remove(p)
            os.symlink(self.box.path("outside.txt"), p)

        def make_directory(p):
            os.remove(p)
            os.makedirs(p)

        # name, change of the file at p, the status then, and the body (None:
        # whatever the reply of that status is, without an old or secret byte).
        cases = [
            ("same size, same time", lambda p: rewrite_same_size_same_second(p, new), 200, new),
            ("renamed over", lambda p: rename_over(p, new), 200, new),
            ("deleted", os.remove, missing, None),
            ("replaced by a link out of the root", link_out_of_root, link_out, None),
            ("replaced by a directory", make_directory, directory, None),
            ("written through a name made later out of the root",
             lambda p: write_through_second_name(self.box, p, new), 200, new),
        ]
        for i, (name, change, want_status, want_body) in enumerate(cases):
            with self.subTest(name):
                rel = f"case{i}/f.txt"
                write(self.www(rel), old)
                self.assertEqual(self.warm("/" + rel)[1], old)
                change(self.www(rel))
                head, body = get(self.port, "/" + rel)
                self.assertEqual(status(head), want_status)
                self.assertNotIn(old, body)
                self.assertNotIn(SECRET, body)
                if want_body is not None:
                    self.assertEqual(body, want_body)

        # A parent directory renamed, then put back as a link out of the root.
        write(self.www("moving/deep/f.txt"), old)
        self.warm("/moving/deep/f.txt")
        os.rename(self.www("moving"), self.www("moved"))
        head, body = get(self.port, "/moving/deep/f.txt")
        self.assertEqual((status(head), old in body), (missing, False))
        self.assertEqual(get(self.port, "/moved/deep/f.txt")[1], old)
        os.makedirs(os.path.join(outside, "deep"), exist_ok=True)
        write(os.path.join(outside, "deep/f.txt"), SECRET)
        self.warm("/moved/deep/f.txt")
        shutil.rmtree(self.www("moved"))
        os.symlink(outside, self.www("moved"))
        head, body = get(self.port, "/moved/deep/f.txt")
        self.assertNotIn(SECRET, body)
        self.assertNotIn(old, body)

    def test_a_name_seen_missing_is_served_once_it_appears(self):
        missing = status(get(self.port, "/never-there.txt")[0])
        data = b"made after the name was asked for\n"
        inside = self.www("inside-target.txt")
        write(inside, data)

        def gzip_beside(p):
            write(p + ".gz", gzip.compress(data))

        def link_inside(p):
            os.symlink(inside, p)

        # name, how the file comes, what a client then gets (status, body)
        cases = [
            ("written", lambda p: write(p, data)),
            ("renamed in", lambda p: rename_over(p, data)),
            ("a FILE.gz beside", gzip_beside),
            ("a link to a file of the root", link_inside),
        ]
        for i, (name, make) in enumerate(cases):
            with self.subTest(name):
                rel = f"appears{i}/f.txt"
                os.makedirs(os.path.dirname(self.www(rel)))
                for _ in range(WARM_UPS):
                    self.assertEqual(status(get(self.port, "/" + rel)[0]), missing)
                make(self.www(rel))
                head, body = get(self.port, "/" + rel)
                self.assertEqual(status(head), 200)
                self.assertEqual(unchunk(body) if "chunked" in head.lower() else body, data)

    def test_stored_forms_come_and_go_at_once(self):
        # A small file is kept with its forms; of a large one, only that it
        # has none is kept.
        for size, suffix in ((22, ".br"), (22, ".gz"), (100 * 1024, ".br"), (100 * 1024, ".gz")):
            with self.subTest(size=size, suffix=suffix):
                rel = f"forms{size}{suffix}/app.js"
                plain = (b"console.log('plain');\n" * (size // 22 + 1))[:size]
                write(self.www(rel), plain)
                head, body = self.warm("/" + rel, "Accept-Encoding: br, gzip")
                self.assertEqual((field(head, "Vary"), body), (None, plain))
                write(self.www(rel + suffix), b"COMPRESSED")
                head, body = get(self.port, "/" + rel, "Accept-Encoding: br, gzip")
                coding = "br" if suffix == ".br" else "gzip"
                self.assertEqual((field(head, "Content-Encoding"), body), (coding, b"COMPRESSED"))
                self.assertEqual(field(head, "Vary"), "Accept-Encoding")
                self.warm("/" + rel, "Accept-Encoding: br, gzip")
                os.remove(self.www(rel + suffix))
                head, body = get(self.port, "/" + rel, "Accept-Encoding: br, gzip")
                self.assertEqual((field(head, "Content-Encoding"), field(head, "Vary"), body), (None, None, plain))

    def test_a_lone_gz_change_is_served_at_once(self):
        missing = status(get(self.port, "/never-there.css")[0])
        # Stored, not compressed: the old and new files have the same size.
        old_text, new_text = b"old " * 4096, b"NEW " * 4096
        old, new = gzip.compress(old_text, compresslevel=0, mtime=0), gzip.compress(new_text, compresslevel=0, mtime=0)
        self.assertEqual(len(old), len(new))
        plain = b"a plain file put beside\n"

        def link_out_of_root(gz):
            os.remove(gz)
            write(self.box.path("outside.css.gz"), gzip.compress(SECRET))
            os.symlink(self.box.path("outside.css.gz"), gz)

        # name, change of the FILE.gz at gz, the status then, the body
        # (unpacked when chunked; None: no old or secret byte, whatever else).
        cases = [
            ("rewritten in place, same size and time", lambda gz: rewrite_same_size_same_second(gz, new), 200,
             new_text),
            ("renamed over", lambda gz: rename_over(gz, new), 200, new_text),
            ("a plain file put beside", lambda gz: write(gz[:-3], plain), 200, plain),
            ("deleted", os.remove, missing, None),
            ("replaced by a link out of the root", link_out_of_root, missing, None),
            ("written through a name made later out of the root",
             lambda gz: write_through_second_name(self.box, gz, new), 200, new_text),
        ]
        for i, (name, change, want_status, want_body) in enumerate(cases):
            with self.subTest(name):
                rel = f"lone{i}/app.css"
                write(self.www(rel + ".gz"), old)
                head, body = self.warm("/" + rel)
                self.assertEqual(unchunk(body), old_text)
                change(self.www(rel + ".gz"))
                head, body = get(self.port, "/" + rel)
                self.assertEqual(status(head), want_status)
                if field(head, "Transfer-Encoding") == "chunked":
                    body = unchunk(body)
                self.assertNotIn(old_text, body)
                self.assertNotIn(SECRET, body)
                if want_body is not None:
                    self.assertEqual(body, want_body)

    def test_a_lone_gz_reply_from_the_cache_is_the_unpacked_reply(self):
        rel = "lone/site.css"
        write(self.www(rel + ".gz"), gzip.compress(CSS, mtime=0))
        head, _ = self.warm("/" + rel)
        etag, modified = field(head, "ETag"), field(head, "Last-Modified")
        requests = [
            ("GET",),
            ("HEAD",),
            ("GET", "Range: bytes=3-9"),
            ("GET", "Range: bytes=900000-"),
            ("GET", f"If-None-Match: {etag}"),
            ("GET", f"If-Modified-Since: {modified}"),
            ("GET", f"If-Range: {etag}", "Range: bytes=0-1"),
            ("GET", "Accept-Encoding: identity"),
            ("GET", "Accept-Encoding: gzip;q=0, br"),
            ("GET", "Accept-Encoding: gzip"),
            ("GET", "Accept-Encoding: gzip", "Range: bytes=0-3"),
            ("GET", "Accept-Encoding: gzip", "If-None-Match: \"other\""),
            ("HEAD", "Accept-Encoding: gzip"),
            ("POST",),
        ]

        for proto in ("HTTP/1.1", "HTTP/1.0"):
            with self.subTest(proto):
                # Out of the cache, the reply is unpacked from the file as the
                # client reads.
                cached = self.cached_and_uncached(rel, requests, proto, rel + ".gz")
                self.assertEqual([status(h) for h, _ in cached], [200, 200, 200, 200, 304, 304, 200, 200, 200,
                                                                  200, 206, 200, 200, 405])
                body = cached[0][1]
                self.assertEqual(unchunk(body) if proto == "HTTP/1.1" else body, CSS)
                self.assertEqual(cached[2][1], body)  # no range of the unpacked bytes

    def test_many_lone_gz_bodies_from_the_cache_stay_whole(self):
        # More than the few bodies kept framed in memory files: the rest are
        # framed per reply; every one, on every hit, is its own bytes.
        bodies = {f"many/s{i}.css": CSS + b"/* %d */\n" % i for i in range(12)}
        for rel, data in bodies.items():
            write(self.www(rel + ".gz"), gzip.compress(data, mtime=0))
        for _ in range(2):
            for rel, data in bodies.items():
                with self.subTest(rel):
                    head, body = get(self.port, "/" + rel)
                    self.assertEqual(status(head), 200)
                    self.assertEqual(unchunk(body), data)

    def test_a_lone_gz_not_kept_unpacked_is_unpacked_as_the_client_reads(self):
        big = bytes(3 * 1024 * 1024)  # past the bound of a body kept unpacked
        whole = gzip.compress(os.urandom(4096), mtime=0)
        files = [
            ("big", gzip.compress(big, compresslevel=9, mtime=0), 200),
            ("not gzip", b"this is not gzip data at all", 500),
            ("cut short", whole[: len(whole) // 2], 200),
        ]
        for i, (name, data, want) in enumerate(files):
            with self.subTest(name):
                rel = f"lone-disk{i}/f.js"
                write(self.www(rel + ".gz"), data)
                # Each time, the file kept or not: the same reply.
                replies = [get(self.port, "/" + rel) for _ in range(3)]
                os.link(self.www(rel + ".gz"), self.box.path(f"second-disk{i}"))
                replies.append(get(self.port, "/" + rel))
                os.remove(self.box.path(f"second-disk{i}"))
                self.assertEqual(status(replies[0][0]), want)
                self.assertEqual(replies, [replies[0]] * len(replies))
                if name == "big":
                    self.assertEqual(unchunk(replies[0][1]), big)
                head, body = get(self.port, "/" + rel, "Accept-Encoding: gzip")
                self.assertEqual((status(head), body), (200, data))

    def test_a_reply_from_the_cache_is_the_open_file_reply(self):
        rel = "same/page.html"
        write(self.www(rel), b"<p>0123456789 abcdefghij</p>\n")
        write(self.www(rel + ".gz"), b"\x1f\x8b pretend gzip")
        head, _ = self.warm("/" + rel)
        etag, modified = field(head, "ETag"), field(head, "Last-Modified")
        requests = [
            ("GET",),
            ("HEAD",),
            ("GET", "Range: bytes=3-9"),
            ("GET", "Range: bytes=-4"),
            ("GET", "Range: bytes=900-"),
            ("GET", f"If-None-Match: {etag}"),
            ("GET", f"If-Modified-Since: {modified}"),
            ("GET", "If-Range: \"other\"", "Range: bytes=0-1"),
            ("GET", "Accept-Encoding: gzip"),
            ("GET", "Accept-Encoding: gzip", "Range: bytes=0-3"),
            ("GET", "Accept-Encoding: gzip;q=0, br"),
            ("POST",),
        ]

        for proto in ("HTTP/1.1", "HTTP/1.0"):
            with self.subTest(proto):
                # Out of the cache, the open-file path answers.
                cached = self.cached_and_uncached(rel, requests, proto, rel)
                self.assertEqual([status(h) for h, _ in cached], [200, 200, 206, 206, 416, 304, 304, 200, 200,
                                                                  206, 200, 405])
                self.assertEqual(cached[2][1], b"0123456")
                self.assertEqual(cached[9][1], b"\x1f\x8b p")


    def test_each_cached_form_is_its_open_file_reply(self):
        """The whole reply of each form is made once, when its entry is made:
        it is the open-file path's reply, and so is every reply a header
        makes different (a validator that does not match, one that does, a
        range)."""
        text = b"function f() { return 42; }\n" * 8
        packed = gzip.compress(text, mtime=0)
        # name, files written, the path asked for, the file whose second name
        # keeps the entry out of the cache, and (requests, status, body) rows.
        cases = [
            ("no stored forms", {"f0/a.txt": text}, "f0/a.txt", "f0/a.txt",
             [(("GET",), 200, text), (("HEAD",), 200, b""), (("GET", "Accept-Encoding: gzip, br"), 200, text)]),
            ("an empty file", {"f1/e.txt": b""}, "f1/e.txt", "f1/e.txt",
             [(("GET",), 200, b""), (("HEAD",), 200, b"")]),
            ("FILE.br and FILE.gz beside", {"f2/a.js": text, "f2/a.js.br": b"pretend br", "f2/a.js.gz": packed},
             "f2/a.js", "f2/a.js",
             [(("GET",), 200, text), (("HEAD", "Accept-Encoding: br"), 200, b""),
              (("GET", "Accept-Encoding: br"), 200, b"pretend br"), (("GET", "Accept-Encoding: gzip"), 200, packed),
              (("GET", "Accept-Encoding: gzip, br;q=0"), 200, packed)]),
            ("a lone FILE.gz", {"f3/a.css.gz": packed}, "f3/a.css", "f3/a.css.gz",
             [(("GET", "Accept-Encoding: gzip"), 200, packed), (("HEAD", "Accept-Encoding: gzip"), 200, b"")]),
        ]
        for name, files, rel, kept_out_by, rows in cases:
            for path, data in files.items():
                write(self.www(path), data)
            with self.subTest(name):
                self.warm("/" + rel, *rows[0][0][1:])
                head = get(self.port, "/" + rel, *rows[0][0][1:])[0]
                etag, modified = field(head, "ETag"), field(head, "Last-Modified")
                wanted = [r for r, _, _ in rows]
                # The same requests, each also with a tag that does not match,
                # one that does, a date and a range.
                for r, _, _ in rows:
                    wanted += [r + ('If-None-Match: "other"',), r + (f"If-None-Match: {etag}",),
                               r + (f"If-Modified-Since: {modified}",), r + ("Range: bytes=1-2",)]
                for proto in ("HTTP/1.1", "HTTP/1.0"):
                    with self.subTest(proto=proto):
                        cached = self.cached_and_uncached(rel, wanted, proto, kept_out_by)
                        self.assertEqual([(status(h), b) for h, b in cached[:len(rows)]],
                                         [(st, body) for _, st, body in rows])
                        self.assertEqual([status(h) for h, _ in cached[len(rows):len(rows) + 3]], [200, 304, 304])

if __name__ == "__main__":
    unittest.main()
