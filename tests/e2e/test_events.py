"""The change feed on /_events/: the snapshot and the change events that
API writes and other writers (rook) cause, one store listing per prefix and
interval whatever the number of streams, resuming with Last-Event-ID, the
slow reader's bound, the heartbeat, the caps and the refusals."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest

from support.api_http import SILENT_SCRIPT, ApiServer, read_all
from support.fake_store import frame
from support.health import rss_kib, sanitized_build, settle
from support.timing import margin
from support.webkvd_process import WAIT_S
from test_auth_check import REFUSED_401, Rig

ROOK = os.environ.get("ROOK", "rook")
INTERVAL_MS = 200
INTERVAL_S = INTERVAL_MS / 1000
# How late a pushed event may come after its cause, beyond the poll interval.
MARGIN_S = margin(0.05)
HEARTBEAT_S = 15
# What webkvd may grow by while a slow reader is kept within the backlog
# bound: its backlog, the keys the feed holds, buffers; far from the
# megabytes of events the test sends.
RSS_GROWTH_KIB = 8 * 1024
STREAM_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
               b"Connection: close\r\n\r\n")


class DictStore:
    """A fake store daemon's responder that keeps keys and counts listings.
    Each store connection is served by a thread of its own: one lock."""

    def __init__(self, keys=None):
        self.keys = dict(keys or {})
        self.lists = []
        self.lock = threading.Lock()

    def __call__(self, payload):
        with self.lock:
            return self.answer(payload)

    def answer(self, payload):
        word, _, rest = payload.rstrip(b"\n").partition(b" ")
        if word == b"set":
            key, _, value = rest.partition(b" ")
            if value:
                self.keys[key] = value
            else:  # the store keeps no empty values
                self.keys.pop(key, None)
            return frame(b"ok\n")
        if word == b"remove":
            self.keys.pop(rest, None)
            return frame(b"ok\n")
        if word == b"list":
            self.lists.append(rest)
            entries = [frame(b"list " + k + b" " + v + b"\n") for k, v in sorted(self.keys.items())
                       if k.startswith(rest)]
            return b"".join(entries) + frame(b"list __end__\n")
        return frame(b"err\n")


class Stream:
    """One /_events/ request on a raw socket, read event by event."""

    def __init__(self, port, path, headers=(), rcvbuf=None, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        head = f"GET {path} HTTP/1.1\r\nHost: t\r\n" + "".join(f"{h}\r\n" for h in headers) + "\r\n"
        self.sock.sendall(head.encode())
        self.buf = b""
        self.head = None

    def _fill(self, deadline):
        self.sock.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            piece = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not piece:
            raise EOFError("stream closed; got %r" % self.buf[:300])
        self.buf += piece
        return True

    def read_head(self, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            if not self._fill(deadline):
                raise AssertionError("no head; got %r" % self.buf[:300])
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.head = head + b"\r\n\r\n"
        return self.head

    def next_block(self, timeout=WAIT_S):
        """The next block up to a blank line (an event or a comment), as text."""
        if self.head is None:
            self.read_head(timeout)
        deadline = time.monotonic() + timeout
        while b"\n\n" not in self.buf:
            if not self._fill(deadline):
                return None
        block, _, self.buf = self.buf.partition(b"\n\n")
        return block.decode()

    def next_event(self, timeout=WAIT_S):
        """(event name, id, parsed data) of the next event; comments are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            block = self.next_block(max(0.0, deadline - time.monotonic()))
            if block is None:
                raise AssertionError("no event within %.2f s" % timeout)
            if block.startswith(":"):
                continue
            fields = dict(line.split(": ", 1) for line in block.split("\n"))
            return fields["event"], int(fields["id"]), json.loads(fields["data"])

    def close(self):
        self.sock.close()


class EventsTest(unittest.TestCase):
    def start(self, keys=None, env=None):
        self.keys = DictStore(keys)
        self.srv = ApiServer(self, self.keys)
        self.srv.box.env.update({"WEBKVD_EVENTS_INTERVAL": str(INTERVAL_MS)})
        self.srv.box.env.update(env or {})
        self.srv.script("noop", SILENT_SCRIPT)
        self.srv.start()
        return self.srv

    def stream(self, path, **kw):
        s = Stream(self.srv.port, path, **kw)
        self.addCleanup(s.close)
        return s

    def write(self, fields):
        """Fields written through the data API; the time its reply came."""
        head, chunks, ended = self.srv.api({"method": "noop", "fields": fields}, open_after=True)
        self.assertEqual(chunks, [b'{ "result": 0 }'])
        return time.monotonic()

    def rook(self, *args):
        # Strict: rook waits for the store's answer and says when it failed.
        r = subprocess.run([ROOK, "-e", *args], env=self.srv.box.env, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_snapshot_then_changes_from_the_api_and_from_rook(self):
        self.start({b"net.addr": b"10.0.0.1", b"net.name": b'say "hi"', b"wifi.ssid": b"home", b"other": b"x"})
        s = self.stream("/_events/net.,wifi.")
        self.assertEqual(s.read_head(), STREAM_HEAD)
        name, first_id, data = s.next_event()
        self.assertEqual((name, data), ("snapshot", {"net.addr": "10.0.0.1", "net.name": 'say "hi"',
                                                     "wifi.ssid": "home"}))
        # Writes through the API come at once, in order, each with the next id.
        cases = [
            ({"net.addr": "10.0.0.2"}, ("change", {"key": "net.addr", "value": "10.0.0.2"})),
            # Stored as the page wrote it ("a\u00e9"), sent as valid JSON.
            ({"wifi.new": "a\u00e9"}, ("change", {"key": "wifi.new", "value": "a\u00e9"})),
            ({"net.name": ""}, ("remove", {"key": "net.name"})),
        ]
        last_id = first_id
        for fields, (name, data) in cases:
            with self.subTest(fields):
                done = self.write(fields)
                got = s.next_event()
                self.assertLess(time.monotonic() - done, MARGIN_S)
                self.assertEqual((got[0], got[2]), (name, data))
                self.assertEqual(got[1], last_id + 1)
                last_id = got[1]
        # A key outside the prefixes is not sent; a write by another program
        # is found by the next listing.
        self.write({"other": "y"})
        self.rook("set", "wifi.ssid=work")
        done = time.monotonic()
        name, event_id, data = s.next_event()
        self.assertLess(time.monotonic() - done, INTERVAL_S + MARGIN_S)
        self.assertEqual((name, event_id, data), ("change", last_id + 1, {"key": "wifi.ssid", "value": "work"}))
        self.rook("set", "net.addr=")
        self.assertEqual(s.next_event()[::2], ("remove", {"key": "net.addr"}))

    def test_streams_share_one_listing_per_prefix_and_interval(self):
        srv = self.start({b"net.a": b"1"})
        streams = [self.stream("/_events/net.,wifi.") for _ in range(10)]
        for s in streams:
            self.assertEqual(s.next_event()[::2], ("snapshot", {"net.a": "1"}))
        before = len(self.keys.lists)
        window_s = 2.0
        time.sleep(window_s)
        listed = self.keys.lists[before:]
        rounds = window_s / INTERVAL_S
        for prefix in (b"net.", b"wifi."):
            with self.subTest(prefix):
                self.assertLessEqual(listed.count(prefix), rounds + 1)
                self.assertGreaterEqual(listed.count(prefix), rounds / 2)
        # A change found by one listing reaches every stream.
        self.rook("set", "net.a=2")
        for s in streams:
            self.assertEqual(s.next_event()[::2], ("change", {"key": "net.a", "value": "2"}))
        # Once the last stream has gone, nothing is listed any more.
        for s in streams:
            s.close()
        time.sleep(2 * INTERVAL_S)
        quiet_from = len(self.keys.lists)
        time.sleep(3 * INTERVAL_S)
        self.assertEqual(self.keys.lists[quiet_from:], [])
        self.assertIsNone(srv.proc.proc.poll())

    def test_last_event_id_resumes_while_the_log_holds_the_changes(self):
        self.start({b"net.a": b"1"}, env={"WEBKVD_EVENTS_BACKLOG": "4096"})
        holder = self.stream("/_events/net.")  # keeps the prefix followed
        _, snapshot_id, _ = holder.next_event()
        reader = self.stream("/_events/net.")
        self.assertEqual(reader.next_event()[:2], ("snapshot", snapshot_id))
        reader.close()
        self.write({"net.a": "2", "net.b": "3"})
        back = self.stream("/_events/net.", headers=[f"Last-Event-ID: {snapshot_id}"])
        self.assertEqual(back.next_event(), ("change", snapshot_id + 1, {"key": "net.a", "value": "2"}))
        self.assertEqual(back.next_event(), ("change", snapshot_id + 2, {"key": "net.b", "value": "3"}))
        # Anything the log cannot answer for gets a fresh snapshot.
        latest = snapshot_id + 2
        cases = [
            ("an id not given out yet", str(latest + 1)),
            ("an id of an earlier run", "5"),
            ("not a number", "abc"),
            ("too long for a number", "9" * 40),
            ("empty", ""),
        ]
        for what, value in cases:
            with self.subTest(what):
                s = self.stream("/_events/net.", headers=[f"Last-Event-ID: {value}"])
                self.assertEqual(s.next_event(), ("snapshot", latest, {"net.a": "2", "net.b": "3"}))
                s.close()
        # Changes beyond the log's budget: a snapshot again.
        self.write({f"net.k{i}": "v" * 200 for i in range(40)})
        s = self.stream("/_events/net.", headers=[f"Last-Event-ID: {latest}"])
        name, _, data = s.next_event()
        self.assertEqual((name, len(data)), ("snapshot", 42))
        # A prefix nobody followed meanwhile cannot be resumed either.
        s = self.stream("/_events/wifi.", headers=[f"Last-Event-ID: {latest}"])
        self.assertEqual(s.next_event()[0], "snapshot")

    def test_slow_reader_is_closed_at_the_backlog_bound(self):
        backlog = 16 * 1024
        srv = self.start({}, env={"WEBKVD_EVENTS_BACKLOG": str(backlog)})
        slow = self.stream("/_events/big.", rcvbuf=4096)
        fast = self.stream("/_events/big.")
        self.assertEqual(slow.next_event()[::2], ("snapshot", {}))
        self.assertEqual(fast.next_event()[::2], ("snapshot", {}))
        rss_before = rss_kib(srv.proc.proc.pid)
        keys, max_rounds = 400, 60
        closed = []
        for r in range(max_rounds):
            # The same keys again and again: what waits for the slow reader
            # is merged per key, so only the socket buffers on the way and
            # the bound let its backlog grow past the bound.
            value = ("%d" % r) * 512
            self.write({f"big.{i}": value for i in range(keys)})
            for i in range(keys):
                self.assertEqual(fast.next_event()[2], {"key": f"big.{i}", "value": value})
            closed = [line for line in srv.proc.read_lines(1, timeout=0.01) if "events stream" in line]
            if closed:
                break
        self.assertTrue(closed, "the slow reader was never closed")
        self.assertRegex(closed[0], r"^client 127\.0\.0\.1: events stream \d+ bytes behind, closed\n$")
        # What it had been sent still comes, then the end.
        with self.assertRaises((EOFError, ConnectionResetError)):
            while slow.next_block(timeout=WAIT_S) is not None:
                pass
        if not sanitized_build():
            self.assertLess(rss_kib(srv.proc.proc.pid) - rss_before, RSS_GROWTH_KIB)
        # The fast reader goes on.
        self.write({"big.last": "1"})
        self.assertEqual(fast.next_event()[2], {"key": "big.last", "value": "1"})

    def test_a_slow_reader_gets_the_latest_value_of_each_key(self):
        self.start({})
        slow = self.stream("/_events/m.", rcvbuf=4096)
        self.assertEqual(slow.next_event()[::2], ("snapshot", {}))
        # One key written many times over while the reader takes nothing.
        # More than the socket buffers on the way take (a few MiB on loopback).
        writes, pad = 8000, "v" * 1000
        body = ('{"method":"noop","fields":{' +
                ",".join('"m.k":"%04d%s"' % (i, pad) for i in range(writes)) + ',"m.end":"1"}}')
        head, chunks, ended = self.srv.api(body, open_after=True)
        self.assertEqual(chunks, [b'{ "result": 0 }'])
        values = []
        while True:
            name, _, data = slow.next_event()
            if data["key"] == "m.end":
                break
            values.append(data["value"][:4])
        # Every value that came is newer than the one before, the last is
        # the latest, and the ones that waited were merged away.
        self.assertEqual(values, sorted(set(values)))
        self.assertEqual(values[-1], "%04d" % (writes - 1))
        self.assertLess(len(values), writes)

    def test_heartbeat_keeps_a_quiet_stream_past_the_head_timeout(self):
        self.start({}, env={"WEBKVD_HEAD_TIMEOUT": "2"})
        s = self.stream("/_events/quiet.")
        self.assertEqual(s.next_event()[0], "snapshot")
        started = time.monotonic()
        self.assertEqual(s.next_block(timeout=HEARTBEAT_S + 2), ":")
        self.assertGreaterEqual(time.monotonic() - started, HEARTBEAT_S - 1)
        self.write({"quiet.k": "v"})
        self.assertEqual(s.next_event()[::2], ("change", {"key": "quiet.k", "value": "v"}))

    def test_streams_over_the_maximum_or_the_address_share_get_503(self):
        self.start({}, env={"WEBKVD_EVENTS_MAX": "8"})
        share = 8 // 4

        def try_stream(source):
            s = self.stream("/_events/p.", source=source)
            head = s.read_head()
            if head.startswith(b"HTTP/1.1 200 "):
                self.assertEqual(s.next_event()[0], "snapshot")
                return s
            self.assertTrue(head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), head)
            self.assertEqual(s.buf + read_all(s.sock), b'{ "result": -6 }')
            return None

        # One address gets its share; the others, theirs, up to the maximum.
        sources = [f"127.0.0.{i}" for i in range(1, 6)]
        held = {src: [s for s in (try_stream(src) for _ in range(share + 1)) if s] for src in sources[:4]}
        self.assertEqual({src: len(v) for src, v in held.items()}, {src: share for src in sources[:4]})
        self.assertIsNone(try_stream(sources[4]))  # the maximum is reached
        held[sources[0]][0].close()
        self.assertTrue(settle(lambda: try_stream(sources[4]) is not None))

    def test_requests_that_open_no_stream(self):
        self.start({b"a1": b"x"})
        longest = "/_events/" + "k" * 4090
        cases = [
            # request line, status, body
            ("GET /_events/", 400, b'{ "result": -4 }'),
            ("GET " + longest + "k", 400, b'{ "result": -4 }'),
            ("GET /_events/" + ",".join(f"p{i}" for i in range(33)), 400, b'{ "result": -4 }'),
            ("POST /_events/a", 405, b'{ "result": -2 }'),
            ("PUT /_events/a", 405, b'{ "result": -2 }'),
            ("get /_events/a", 405, b'{ "result": -2 }'),
            ("HEAD /_events/a", 200, b""),
            ("HEAD /_events/", 400, b""),
            # Other spellings are not the feed: they go where "/_api" does,
            # to the backend, which this server has not.
            ("GET /_events", 500, None),
            ("GET /_EVENTS/a", 500, None),
        ]
        for line, status, body in cases:
            with self.subTest(line[:40]):
                sock = self.srv.send(line.split(" ")[0], line.split(" ", 1)[1], close=True)
                reply = read_all(sock)
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:200])
                if body is not None:
                    self.assertEqual(reply.partition(b"\r\n\r\n")[2], body)
        # The longest list, repeated prefixes and empty pieces are taken as
        # the data API takes them; a list of only commas has an empty snapshot.
        s = self.stream(longest)
        self.assertEqual(s.next_event()[::2], ("snapshot", {}))
        s = self.stream("/_events/,a,,a,")
        self.assertEqual(s.next_event()[::2], ("snapshot", {"a1": "x"}))
        s = self.stream("/_events/,,,")
        self.assertEqual(s.next_event()[::2], ("snapshot", {}))

    def test_store_unreachable_gets_503(self):
        self.start({})
        self.srv.store.stop()
        reply = read_all(self.srv.send("GET", "/_events/x."))
        self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply)
        self.assertTrue(reply.endswith(b'{ "result": -6 }'), reply)


class EventsAccessCheck(unittest.TestCase):
    def test_the_feed_is_protected_by_the_access_check(self):
        rig = Rig(self)
        self.assertEqual(rig.send(rig.request("GET", "/_events/auth.")), REFUSED_401)
        s = rig.open(rig.request("GET", "/_events/auth.", "good"))
        self.addCleanup(s.close)
        head = b""
        while b"\r\n\r\n" not in head:
            piece = s.recv(4096)
            if not piece:
                break
            head += piece
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"), head)


if __name__ == "__main__":
    unittest.main()
