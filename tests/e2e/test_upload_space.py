"""Uploads cannot fill the file system: a part stops with "500 Failed to write
to a file" when writing on would leave less than WEBKVD_UPLOAD_RESERVE free
on the upload directory's file system (a small tmpfs the test mounts), or when
it grows past WEBKVD_UPLOAD_MAX; the stopped part's file is removed, and the
space it took is there for the next upload."""

import os
import socket
import subprocess
import sys
import unittest

from support.tally import Tally
from support.upload_http import form, part, post_head, upload
from support.webkvd_process import Sandbox, Webkvd, free_port, wait_for_port

TALLY = Tally("upload_space")
MIB = 1024 * 1024
FS_SIZE = 8 * MIB
RESERVE = 4 * MIB
# How far all uploads together may write past the reserve between two
# readings of the free space.
CHECK_STEP = MIB
PART_MAX = 100_000
PIECE = 64 * 1024
STORED_HEAD = b"HTTP/1.1 200 OK\r\n"
WRITE_FAILED = b"HTTP/1.1 500 Failed to write to a file\r\n"


def free_bytes(path):
    fs = os.statvfs(path)
    return fs.f_bavail * fs.f_frsize


def start(test, upload_dir, env_extra):
    box = Sandbox()
    test.addCleanup(box.cleanup)
    port = free_port()
    env = dict(box.env, WEBKVD_UPLOAD_DIR=upload_dir, **env_extra)
    server = Webkvd(["-p", f"127.0.0.1:{port}", "-w", box.www], env)
    test.addCleanup(server.stop)
    test.assertTrue(wait_for_port(port))
    return port


class SmallFileSystem(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        self.mount = self.box.path("small")
        os.makedirs(self.mount)
        reason = None
        if os.geteuid() != 0:
            reason = "mounting a tmpfs needs root"
        else:
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FS_SIZE}", "tmpfs", self.mount],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                reason = "mounting a tmpfs was refused: " + done.stderr.strip()
        if reason:
            print(f"\nskipped: the upload reserve needs a small file system; {reason}", file=sys.stderr)
            self.skipTest(reason)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])
        self.dir = self.mount + "/"
        self.port = start(self, self.dir, {"WEBKVD_UPLOAD_RESERVE": str(RESERVE)})

    def stored(self, name):
        return os.path.exists(os.path.join(self.dir, name))

    def test_parts_stop_at_the_reserve_and_leave_no_file(self):
        room = free_bytes(self.dir) - RESERVE
        cases = [("a part that fits", "fits", room // 2, STORED_HEAD, True),
                 ("a part larger than the room left", "over", room + MIB, WRITE_FAILED, False),
                 ("a part that fits, after one stopped", "again", room // 2, STORED_HEAD, True)]
        for name, field, size, head, kept in cases:
            with self.subTest(name):
                reply = upload(self.port, form(part(field, b"u" * size)))
                self.assertTrue(reply.startswith(head), reply[:100])
                self.assertEqual(self.stored(field), kept)
                self.assertGreaterEqual(free_bytes(self.dir), RESERVE - CHECK_STEP)
                if kept:
                    os.remove(os.path.join(self.dir, field))
                TALLY.add("limits", f"upload: {name} (tmpfs of {FS_SIZE // MIB} MiB, WEBKVD_UPLOAD_RESERVE 4 MiB)",
                          head.decode().strip() + ("; stored" if kept else "; file removed"))

    def test_parts_sent_side_by_side_share_the_room(self):
        """Three parts, each alone small enough, sent piece by piece in turn:
        together they may not eat into the reserve by more than one check."""
        room = free_bytes(self.dir) - RESERVE
        size = room * 2 // 3
        names = ["side%d" % i for i in range(3)]
        socks = []
        for n in names:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
            self.addCleanup(s.close)
            body = form(part(n, b"s" * size))
            s.sendall(post_head("/_upload", len(body)))
            socks.append((s, body))
        lowest = free_bytes(self.dir)
        for off in range(0, max(len(b) for _, b in socks), PIECE):
            for s, body in socks:
                try:
                    s.sendall(body[off:off + PIECE])
                except OSError:
                    pass  # that part was stopped and its connection closed
            lowest = min(lowest, free_bytes(self.dir))
        replies = []
        for s, _ in socks:
            data = b""
            try:
                while piece := s.recv(65536):
                    data += piece
            except OSError:
                pass
            replies.append(data)
        stopped = [r for r in replies if r.startswith(WRITE_FAILED)]
        self.assertTrue(stopped, [r[:60] for r in replies])
        self.assertEqual(len(stopped) + sum(r.startswith(STORED_HEAD) for r in replies), len(names))
        self.assertGreaterEqual(lowest, RESERVE - CHECK_STEP)
        kept = [n for n in names if self.stored(n)]
        self.assertEqual(len(kept), len(names) - len(stopped))
        TALLY.add("limits", "upload: three parts side by side, together past the room left",
                  f"{len(stopped)} stopped with 500 and removed; free space stayed above the reserve less 1 MiB")


class PartMaximum(unittest.TestCase):
    def test_a_part_past_the_maximum_stops_and_leaves_no_file(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        port = start(self, box.upload, {"WEBKVD_UPLOAD_MAX": str(PART_MAX)})
        cases = [("at the maximum", "at", PART_MAX, STORED_HEAD, True),
                 ("one byte past the maximum", "past", PART_MAX + 1, WRITE_FAILED, False),
                 ("far past the maximum", "far", PART_MAX * 20, WRITE_FAILED, False)]
        for name, field, size, head, kept in cases:
            with self.subTest(name):
                reply = upload(port, form(part(field, b"m" * size)))
                self.assertTrue(reply.startswith(head), reply[:100])
                path = os.path.join(box.upload, field)
                self.assertEqual(os.path.exists(path), kept)
                if kept:
                    self.assertEqual(os.path.getsize(path), size)
                TALLY.add("limits", f"upload: a part {name} (WEBKVD_UPLOAD_MAX {PART_MAX})",
                          head.decode().strip() + ("; stored" if kept else "; file removed"))


if __name__ == "__main__":
    unittest.main()
