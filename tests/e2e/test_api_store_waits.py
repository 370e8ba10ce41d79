"""The data API while the store daemon is slow or silent: other clients are
served meanwhile, many listings wait at once, a slow reader of a huge listing
paces the daemon instead of filling webkvd's memory, a client that goes away
ends its store work, and scripts of calls are capped."""

import os
import socket
import threading
import time
import unittest

from support.api_http import API_HEAD, ApiServer, code_chunk, nothing_pending, parse_chunked, read_all, \
    read_some
from support.fake_store import SILENT, Patient, Pieces, frame, standard_reply
from support.health import assert_idle, children, fd_count, rss_kib, sanitized_build, settle
from support.webkvd_process import http_get

# A listing the daemon trickles out: each entry well within the receive
# budget, the whole far longer than the other requests of the test take
# (the test lets it end at full speed once they are done).
TRICKLE_ENTRIES = 40
TRICKLE_GAP_S = 0.25
WAITING_LISTINGS = 20
# The huge listing: about 32 MiB of entries.
BIG_ENTRIES = 8000
BIG_VALUE = b"v" * 4096
# What webkvd may grow by while the huge listing is not read: its output
# queue stops near 256 KiB; without that, it would take the whole listing.
# Half the listing leaves room for a sanitizer's quarantine of freed blocks.
SLOW_READER_GROWTH_KIB = BIG_ENTRIES * len(BIG_VALUE) // 1024 // 2
SLOW_READER_PAUSE_S = 2.0
SCRIPT_CAP = 3
CLIENT_ADDRESSES = ("127.0.0.1", "127.0.0.2")


def entry(key, value=b"v"):
    return frame(b"list " + key + b" " + value + b"\n")


END = frame(b"list __end__\n")


def listing_body(groups):
    """The reply body for the prefixes' entries, as the API writes it."""
    out = b'{"result":['
    for i, keys in enumerate(groups):
        out += b"{" if i == 0 else b",{"
        for j, (k, v) in enumerate(keys):
            out += (b"" if j == 0 else b",") + b'"' + k + b'":"' + v + b'"\n'
        out += b"}\n"
    return out + b"]}"


def parse_large(data):
    """(head, body, saw the last chunk) of a chunked reply, in one pass: the
    shared parser copies the rest of the reply for every chunk."""
    end = data.index(b"\r\n\r\n") + 4
    head, pos, body = data[:end], end, bytearray()
    while pos < len(data):
        line_end = data.index(b"\r\n", pos)
        size = int(data[pos:line_end], 16)
        if size == 0:
            return head, bytes(body), data[line_end:] == b"\r\n\r\n"
        body += data[line_end + 2:line_end + 2 + size]
        pos = line_end + 2 + size + 2
    return head, bytes(body), False


def read_large(sock):
    """Every byte until the server closes, without copying what came before."""
    data = bytearray()
    with sock:
        while piece := sock.recv(1 << 20):
            data += piece
    return bytes(data)


def listed_prefix(payload):
    return payload[5:].rstrip(b"\n")


class StoreWaits(unittest.TestCase):
    def respond(self, payload):
        word = payload.split(b" ", 1)[0]
        if word != b"list":
            return standard_reply(payload)
        prefix = listed_prefix(payload)
        if prefix == b"slow":
            return Pieces([entry(b"slow%d" % i) for i in range(TRICKLE_ENTRIES)] + [END], TRICKLE_GAP_S,
                          hurry=self.trickle_done)
        if prefix == b"mute":
            return SILENT
        if prefix == b"big":
            return Patient([entry(b"big%d" % i, BIG_VALUE) for i in range(BIG_ENTRIES)] + [END])
        return [entry(prefix + b"1"), END]

    def start(self, env=None):
        self.trickle_done = threading.Event()
        self.srv = ApiServer(self, self.respond)
        if env:
            self.srv.box.env.update(env)
        self.srv.start()
        self.addCleanup(self.trickle_done.set)  # before the store stops: its trickle ends at once
        self.pid = self.srv.proc.proc.pid
        # A file served once first: its sending keeps descriptors of its own.
        http_get(self.srv.port, "/index.html")
        self.idle_fds = fd_count(self.pid)
        return self.srv

    def test_others_are_served_while_a_listing_waits_on_the_daemon(self):
        srv = self.start()
        slow = srv.send("GET", "/_api/slow")
        self.assertTrue(srv.store.wait_for_frames(1))
        # A static file and another listing, each answered in full while
        # the daemon is still trickling out the first.
        self.assert_static_file_served()
        head, chunks, ended = srv.exchange("GET", "/_api/q,r")
        self.assertEqual((head, ended), (API_HEAD, True))
        self.assertEqual(b"".join(chunks), listing_body([[(b"q1", b"v")], [(b"r1", b"v")]]))
        self.assertNotIn(b"0\r\n\r\n", self.peek(slow), "the trickled listing ended before the others")
        self.trickle_done.set()
        # The waiting listing still ends with every entry, byte for byte.
        head, chunks, ended = parse_chunked(read_all(slow))
        self.assertEqual((head, ended), (API_HEAD, True))
        self.assertEqual(b"".join(chunks),
                         listing_body([[(b"slow%d" % i, b"v") for i in range(TRICKLE_ENTRIES)]]))
        assert_idle(self, srv.proc.proc, self.idle_fds)

    def assert_static_file_served(self):
        data = http_get(self.srv.port, "/index.html")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])
        self.assertTrue(data.endswith(b"\r\n\r\n<html><body>test</body></html>\n"), data[-100:])

    def peek(self, sock):
        """What has arrived on sock so far, without waiting."""
        sock.setblocking(False)
        data = b""
        try:
            while piece := sock.recv(65536, socket.MSG_PEEK):
                data = piece
                break
        except BlockingIOError:
            pass
        finally:
            sock.setblocking(True)
        return data

    def test_many_listings_wait_on_a_silent_daemon_at_once(self):
        srv = self.start()
        # From two addresses: one client address gets a share of the store
        # connections only.
        socks = [srv.send("GET", "/_api/mute,q", source=CLIENT_ADDRESSES[i % 2]) for i in range(WAITING_LISTINGS)]
        # Each has its own store connection, all open at the same time
        # beside their clients' connections.
        self.assertTrue(srv.store.wait_for_connections(WAITING_LISTINGS))
        self.assertTrue(settle(lambda: fd_count(self.pid) >= self.idle_fds + 2 * WAITING_LISTINGS),
                        fd_count(self.pid))
        self.assert_static_file_served()
        # Each ends once its receive budget runs out: an empty object for
        # the silent prefix, and the listing after it on the same connection
        # is refused because the stream is out of step.
        for s in socks:
            head, chunks, ended = parse_chunked(read_all(s))
            self.assertEqual((head, ended), (API_HEAD, True))
            self.assertEqual(b"".join(chunks), listing_body([[], []]))
        assert_idle(self, srv.proc.proc, self.idle_fds)

    def test_a_slow_reader_paces_a_huge_listing(self):
        srv = self.start()
        base = rss_kib(self.pid)
        sock = srv.send("GET", "/_api/big")
        self.assertTrue(srv.store.wait_for_frames(1))
        time.sleep(SLOW_READER_PAUSE_S)
        grown = rss_kib(self.pid) - base
        # Freed output sits in the sanitizer's quarantine: only a plain
        # build's memory shows what the listing holds.
        if not sanitized_build():
            self.assertLess(grown, SLOW_READER_GROWTH_KIB)
        head, body, ended = parse_large(read_large(sock))
        self.assertEqual((head, ended), (API_HEAD, True))
        self.assertEqual(body.count(b'":"'), BIG_ENTRIES)
        self.assertTrue(body.startswith(b'{"result":[{"big0":"' + BIG_VALUE + b'"\n'))
        self.assertTrue(body.endswith(b',"big%d":"' % (BIG_ENTRIES - 1) + BIG_VALUE + b'"\n}\n]}'))
        assert_idle(self, srv.proc.proc, self.idle_fds)

    def test_a_client_that_goes_away_ends_its_store_work(self):
        srv = self.start()
        for path in ("/_api/slow", "/_api/big"):
            with self.subTest(path):
                sock = srv.send("GET", path)
                self.assertTrue(settle(lambda: fd_count(self.pid) >= self.idle_fds + 2))
                sock.close()
                # Both the client and the store connection are let go long
                # before the daemon would have finished the listing.
                self.assertTrue(settle(lambda: fd_count(self.pid) <= self.idle_fds, TRICKLE_ENTRIES * TRICKLE_GAP_S / 2))
        self.assert_static_file_served()


class FieldWrites(unittest.TestCase):
    """Fields are in the store before the reply head goes out, and a browser
    that closes at once still gets its fields stored."""

    SLOW_ACK_S = 0.2
    FIELDS = {"f1": "a", "f2": "b", "f3": "c"}

    def setUp(self):
        self.srv = ApiServer(self, self.respond)
        self.srv.script("noop", "#!/bin/sh\nexit 0\n")
        self.srv.start()

    def respond(self, payload):
        if payload.startswith(b"set "):
            return Pieces([b"", frame(b"ok\n")], self.SLOW_ACK_S)
        return standard_reply(payload)

    def sets(self):
        return [p for p in self.srv.store.payloads() if p.startswith(b"set ")]

    def test_head_follows_the_stored_fields(self):
        sock = self.srv.send("POST", "/_api/", {"method": "noop", "fields": self.FIELDS})
        with sock:
            # The first byte of the reply comes once every set was acknowledged.
            first = sock.recv(1)
            self.assertEqual(len(self.sets()), len(self.FIELDS))
            reply = first + read_some(sock, b"0\r\n\r\n")
            self.assertEqual(reply, API_HEAD + b'f\r\n{ "result": 0 }\r\n0\r\n\r\n')

    def test_fields_of_a_browser_that_left_are_stored(self):
        self.srv.send("POST", "/_api/", {"method": "noop", "fields": self.FIELDS}).close()
        self.assertTrue(self.srv.store.wait_for_frames(len(self.FIELDS)))
        self.assertEqual(self.sets(), [b"set f1 a\n", b"set f2 b\n", b"set f3 c\n"])


# Waits until the test lets it go: a file named after its call id appears.
WAITING_SCRIPT = """#!/bin/sh
# Also ends when the test's folder is gone, so no script outlives its test.
while [ -d "{dir}" ] && [ ! -e "{dir}/go.$1" ]; do sleep 0.05; done
"""


class ScriptCap(unittest.TestCase):
    def setUp(self):
        self.srv = ApiServer(self)
        self.srv.box.env["WEBKVD_MAX_SCRIPTS"] = str(SCRIPT_CAP)
        # The cap of all scripts is tried here, from one client address.
        self.srv.box.env["WEBKVD_SCRIPTS_PER_ADDRESS"] = str(SCRIPT_CAP)
        self.srv.script("wait", WAITING_SCRIPT.replace("{dir}", self.srv.box.dir))
        self.srv.start()
        self.pid = self.srv.proc.proc.pid
        self.addCleanup(self.release_all)
        self.ids = []

    def release_all(self):
        for i in self.ids:
            self.release(i)

    def release(self, call_id):
        open(os.path.join(self.srv.box.dir, f"go.{call_id}"), "w").close()

    def live_scripts(self):
        return [p for p, state in children(self.pid) if state != "Z"]

    def call(self, call_id, fields=None):
        body = {"method": "wait", "id": call_id}
        if fields:
            body["fields"] = fields
        self.ids.append(call_id)
        return self.srv.send("POST", "/_api/", body)

    def test_calls_beyond_the_cap_start_nothing(self):
        waiting = [self.call(i) for i in range(1, SCRIPT_CAP + 1)]
        self.assertTrue(settle(lambda: len(self.live_scripts()) == SCRIPT_CAP))
        # Over the cap, with or without fields: answered at once, nothing
        # started and nothing stored.
        for call_id, fields in ((10, None), (11, {"k": "v"})):
            head, chunks, ended = parse_chunked(read_all(self.call(call_id, fields)))
            self.assertEqual((head, ended, chunks), (API_HEAD, True, [code_chunk(-6)]))
        self.assertEqual(len(children(self.pid)), SCRIPT_CAP)
        self.assertEqual([p for p in self.srv.store.payloads() if p.startswith(b"set")], [])
        # A script that ends frees its place for the next call.
        self.release(1)
        self.assertTrue(settle(lambda: len(self.live_scripts()) == SCRIPT_CAP - 1))
        later = self.call(12, {"k": "v"})
        self.assertTrue(settle(lambda: len(self.live_scripts()) == SCRIPT_CAP))
        # Its reply is left to the rendezvous: the head and nothing more.
        self.assertEqual(read_some(later, b"\r\n\r\n"), API_HEAD)
        self.assertTrue(nothing_pending(later))
        self.assertTrue(self.srv.store.wait_for_frames(1))
        # Scripts are not killed: the waiting ones run until let go.
        self.assertEqual(len(self.live_scripts()), SCRIPT_CAP)
        for s in waiting + [later]:
            s.close()
        self.release_all()
        self.assertTrue(settle(lambda: not children(self.pid)))


if __name__ == "__main__":
    unittest.main()
