"""What a browser can reach of the upload directory, tried as an attacker
would: parts still arriving (their temporary files) on every route and in
every spelling, the leftovers of a server killed mid-part, an upload
directory inside the web root, and which sites may frame the device's pages."""

import os
import shutil
import signal
import socket
import subprocess
import unittest

from support.timing import wait_until
from support.upload_http import form, part, post_head, upload
from support.webkvd_process import (WAIT_S, WEBKVD, Sandbox, Webkvd, exchange, field, free_port,
                                    wait_for_port)

TEMP_PREFIX = ".upload-"
# Bytes of a part still arriving: more than the writer buffers, so that they
# are in the temporary file.
ARRIVING = b"ARRIVING-SECRET-" * 4096
ACTIVE = b"<script>document.title='ran'</script>"
SAME_ORIGIN_POLICY = "frame-ancestors 'self'"
SWEPT_LINE = "removed {n} unfinished upload file(s) from {dir}\n"
INSIDE_LINE = "upload directory {up} lies inside the web root {www}: its files are served from there as downloads only\n"


def request(port, method, target, extra=""):
    """Head and body of one request's reply (split at the blank line)."""
    raw = exchange(port, f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{extra}\r\n"
                   .encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), body


def code(head):
    parts = head.split(" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def ended_pid():
    """The id of a process that has ended and been reaped."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def temp_files(directory):
    return [n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX)]


def encoded_spellings(name):
    """The temporary name as a browser may write it: plainly, its dot, its
    dash and every letter escaped."""
    return [name, "%2e" + name[1:], "%2E" + name[1:], name.replace("-", "%2d", 1),
            "".join("%%%02x" % ord(ch) for ch in name)]


class UploadDirInsideWebRoot(unittest.TestCase):
    """An operator put the upload directory inside the web root."""

    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.up = os.path.join(cls.box.www, "up")
        os.makedirs(cls.up)
        # Leftovers of a server killed mid-part, and a file of a live one.
        cls.stale = [f"{TEMP_PREFIX}{ended_pid()}-1", f"{TEMP_PREFIX}{ended_pid()}-4"]
        cls.live = f"{TEMP_PREFIX}{os.getpid()}-1"
        for name in cls.stale + [cls.live]:
            with open(os.path.join(cls.up, name), "wb") as f:
                f.write(ARRIVING)
        with open(os.path.join(cls.box.www, "page.shtml"), "w") as f:
            f.write('<p><!--#include virtual="/index.html" --></p>')
        cls.port = free_port()
        env = dict(cls.box.env, WEBKVD_UPLOAD_DIR=cls.up + "/")
        cls.server = Webkvd(["-p", f"127.0.0.1:{cls.port}", "-w", cls.box.www], env)
        cls.lines = cls.server.read_lines(5)
        assert wait_for_port(cls.port), cls.lines

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.cleanup()

    def test_start_up_removes_leftovers_and_says_where_uploads_are(self):
        real_www = os.path.realpath(self.box.www)
        self.assertIn(SWEPT_LINE.format(n=2, dir=self.up + "/"), self.lines)
        self.assertIn(INSIDE_LINE.format(up=os.path.realpath(self.up), www=real_www), self.lines)
        self.assertEqual(temp_files(self.up), [self.live])

    def test_uploads_are_downloads_whichever_route_reaches_them(self):
        self.assertTrue(upload(self.port, form(part("x.html", ACTIVE), part("x.cgi", b"#!/bin/sh\necho ran\n")))
                        .startswith(b"HTTP/1.1 200 OK"))
        for target in ["/up/x.html", "/_root/up/x.html", "//up/x.html", "/up//x.html", "/%75p/x.html",
                       "/up/x%2ehtml", "/_root//up/x.html", "/_temp/x.html"]:
            with self.subTest(target):
                head, body = request(self.port, "GET", target)
                self.assertEqual(code(head), 200, head)
                self.assertEqual(body, ACTIVE)
                self.assertEqual(field(head, "Content-Type"), "application/octet-stream")
                self.assertEqual(field(head, "Content-Disposition"), "attachment")
                self.assertEqual(field(head, "Content-Security-Policy"), "sandbox")
                self.assertEqual(field(head, "X-Content-Type-Options"), "nosniff")
        # An uploaded program is its bytes, and the directory is not listed.
        head, body = request(self.port, "GET", "/_root/up/x.cgi")
        self.assertEqual((code(head), body), (200, b"#!/bin/sh\necho ran\n"))
        for target in ["/_root/up/", "/_root/up//", "/_root/%75p/"]:
            with self.subTest(target):
                head, body = request(self.port, "GET", target)
                self.assertEqual(code(head), 403, head)
                self.assertNotIn(b"x.html", body)

    def test_temporary_files_are_never_served(self):
        name = self.live
        targets = []
        for spelling in encoded_spellings(name):
            targets += [f"/_temp/{spelling}", f"/_temp//{spelling}", f"/_temp/{spelling}/",
                        f"/_root/up/{spelling}", f"/_root//up//{spelling}", f"/up/{spelling}", f"//up/{spelling}",
                        f"/%75p/{spelling}"]
        for method in ["GET", "HEAD"]:
            for target in targets:
                with self.subTest(method=method, target=target):
                    head, body = request(self.port, method, target)
                    self.assertNotEqual(code(head), 200, head)
                    self.assertNotIn(b"ARRIVING", body)
        # Nor listed where listings exist.
        head, body = request(self.port, "GET", "/_root/")
        self.assertEqual(code(head), 200)
        self.assertNotIn(TEMP_PREFIX.encode(), body)

    def test_web_root_replies_say_who_may_frame_them(self):
        for target in ["/index.html", "/_root/index.html", "/_root/", "/page.shtml", "/_root/missing.html"]:
            with self.subTest(target):
                head, _ = request(self.port, "GET", target)
                self.assertEqual(field(head, "X-Frame-Options"), "SAMEORIGIN", head)
                self.assertEqual(field(head, "Content-Security-Policy"), SAME_ORIGIN_POLICY, head)
        self.assertTrue(upload(self.port, form(part("t.txt", b"t"))).startswith(b"HTTP/1.1 200 OK"))
        head, _ = request(self.port, "GET", "/_temp/t.txt")
        self.assertEqual(field(head, "Content-Security-Policy"), "sandbox")
        self.assertIsNone(field(head, "X-Frame-Options"))


class FrameAncestorsSetting(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.port = free_port()

    def tearDown(self):
        self.box.cleanup()

    def test_listed_origins_may_frame_the_pages(self):
        env = dict(self.box.env, WEBKVD_FRAME_ANCESTORS="https://portal.example.com, http://10.0.0.9:8080/")
        server = Webkvd(["-p", f"127.0.0.1:{self.port}", "-w", self.box.www], env)
        try:
            self.assertTrue(wait_for_port(self.port))
            for target in ["/index.html", "/_root/"]:
                with self.subTest(target):
                    head, _ = request(self.port, "GET", target)
                    self.assertEqual(field(head, "Content-Security-Policy"),
                                     "frame-ancestors 'self' https://portal.example.com http://10.0.0.9:8080")
                    self.assertIsNone(field(head, "X-Frame-Options"))
        finally:
            server.stop()

    def test_a_value_that_is_no_list_of_origins_stops_start_up(self):
        for value in ["https://a.example; script-src *", "'none'", "*", "a.example", "https://a.example/x"]:
            with self.subTest(value):
                env = dict(self.box.env, WEBKVD_FRAME_ANCESTORS=value)
                server = Webkvd(["-p", f"127.0.0.1:{self.port}", "-w", self.box.www], env)
                self.assertEqual(server.wait(), 1)
                out = server.rest_of_output()
                server.stop()
                self.assertIn("WEBKVD_FRAME_ANCESTORS", out)
                self.assertIn(value, out)
                self.assertFalse(wait_for_port(self.port, timeout=0.2))


class PartsInProgress(unittest.TestCase):
    """A part still arriving, then its server killed with SIGKILL."""

    def setUp(self):
        self.box = Sandbox()
        self.port = free_port()

    def tearDown(self):
        self.box.cleanup()

    def start_part(self, name="f"):
        """A connection that has sent the head and the first bytes of a part;
        returns it once its temporary file holds them."""
        body = part(name, ARRIVING + b"and the rest never comes")
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
        s.sendall(post_head("/_upload", len(body) + 1000) + body[:body.index(ARRIVING) + len(ARRIVING)])
        found = wait_until(lambda: [n for n in temp_files(self.box.upload)
                                    if os.path.getsize(os.path.join(self.box.upload, n)) >= len(ARRIVING) // 2])
        self.assertTrue(found, "no temporary file with the part's bytes")
        return s, found[0]

    def test_a_part_in_progress_is_unreachable(self):
        server = Webkvd(["-p", f"127.0.0.1:{self.port}", "-w", self.box.www], self.box.env)
        try:
            self.assertTrue(wait_for_port(self.port))
            s, name = self.start_part()
            with s:
                for spelling in encoded_spellings(name):
                    for target in [f"/_temp/{spelling}", f"/_temp//{spelling}", f"/_temp/{spelling}/"]:
                        with self.subTest(target):
                            head, body = request(self.port, "GET", target)
                            self.assertEqual(code(head), 404, head)
                            self.assertNotIn(b"ARRIVING", body)
        finally:
            server.stop()

    def test_leftovers_of_a_killed_server_child_are_swept(self):
        # The daemon's supervisor starts a new child at once; that child
        # removes what the killed one left.
        marker = self.box.www
        launcher = subprocess.Popen([WEBKVD, "-d", "-p", f"127.0.0.1:{self.port}", "-w", marker], env=self.box.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(launcher.wait(timeout=WAIT_S), 0)
        supervisor = None
        try:
            self.assertTrue(wait_for_port(self.port))
            s, name = self.start_part()
            child = int(name[len(TEMP_PREFIX):].split("-")[0])
            with open(f"/proc/{child}/stat") as f:
                supervisor = int(f.read().rsplit(")", 1)[1].split()[1])
            os.kill(child, signal.SIGKILL)
            s.close()
            self.assertTrue(wait_until(lambda: not temp_files(self.box.upload)),
                            f"left behind: {temp_files(self.box.upload)}")
            # The new child serves uploads as before.
            self.assertTrue(upload(self.port, form(part("g", b"after"))).startswith(b"HTTP/1.1 200 OK"))
            self.assertEqual(sorted(os.listdir(self.box.upload)), ["g"])
        finally:
            if supervisor:
                children = self.children_of(supervisor)
                os.kill(supervisor, signal.SIGKILL)
                for pid in children:
                    os.kill(pid, signal.SIGKILL)

    @staticmethod
    def children_of(ppid):
        found = []
        if not ppid:
            return found
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == ppid:
                        found.append(int(name))
            except (OSError, ValueError, IndexError):
                pass
        return found

    @unittest.skipUnless(shutil.which("strace"), "strace not installed")
    def test_a_part_reaches_the_disk_before_its_name(self):
        trace = self.box.path("trace")
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,"
                                 "renameat2,openat,close", WEBKVD, "-p", f"127.0.0.1:{self.port}", "-w",
                                 self.box.www], env=self.box.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port(self.port, timeout=5):
                self.skipTest("webkvd does not run under strace here")
            self.assertTrue(upload(self.port, form(part("f", b"durable"))).startswith(b"HTTP/1.1 200 OK"))
        finally:
            # webkvd ends in order on SIGTERM, and strace with it.
            for pid in self.children_of(proc.pid):
                os.kill(pid, signal.SIGTERM)
            try:
                proc.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with open(trace) as f:
            calls = [line.split(None, 1)[1] for line in f if " " in line]
        temp_fd = next((c.rsplit("= ", 1)[1].strip() for c in calls
                        if c.startswith("openat(") and TEMP_PREFIX in c and "O_CREAT" in c), None)
        self.assertIsNotNone(temp_fd, calls)
        rename = next(i for i, c in enumerate(calls) if c.startswith("rename") and TEMP_PREFIX in c)
        file_sync = next((i for i, c in enumerate(calls) if c.startswith(f"fsync({temp_fd})")), None)
        self.assertIsNotNone(file_sync, "the part's file is never synced")
        self.assertLess(file_sync, rename)
        dir_open = next((i for i, c in enumerate(calls[rename:], rename)
                         if c.startswith("openat(") and "O_DIRECTORY" in c), None)
        self.assertIsNotNone(dir_open, "the directory is never opened after the rename")
        dir_fd = calls[dir_open].rsplit("= ", 1)[1].strip()
        self.assertTrue(any(c.startswith(f"fsync({dir_fd})") for c in calls[dir_open:]),
                        "the directory is never synced after the rename")


if __name__ == "__main__":
    unittest.main()
