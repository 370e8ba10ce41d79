"""Store connections of the data API are shared out per client address:
clients that ask for huge listings and never read them hold at most their
address's share of the turns, every other client is served at once, and a
listing whose reader takes nothing for the head time-out is ended so that
its turn goes to the next request."""

import itertools
import socket
import time
import unittest

from support.api_http import API_HEAD, SILENT_SCRIPT, ApiServer, code_chunk, send_on
from support.fake_store import Patient, frame, standard_reply
from support.health import settle
from support.timing import margin

TURNS = 64
SHARE = TURNS // 4
BIG_VALUE = b"v" * 4096
SERVED_WITHIN_S = 1.0
HEAD_TIMEOUT_S = 2
# Time for the huge listings to fill every buffer on their way.
FILL_S = 2.0
# What a reader that was ended may still find buffered before the close;
# more than that means its listing still streams.
ENDED_READ_CAP = 16 << 20
ATTACKER = "127.0.0.1"
OTHERS = ("127.0.0.2", "127.0.0.3")


def entry(key, value=b"v"):
    return frame(b"list " + key + b" " + value + b"\n")


END = frame(b"list __end__\n")


class StoreTurns(unittest.TestCase):
    def respond(self, payload):
        if not payload.startswith(b"list "):
            return standard_reply(payload)
        prefix = payload[5:].rstrip(b"\n")
        if prefix == b"big":
            # Endless, written only as fast as webkvd reads it.
            return Patient(entry(b"big%d" % i, BIG_VALUE) for i in itertools.count())
        return [entry(prefix + b"1"), END]

    def start(self, env=None):
        self.srv = ApiServer(self, self.respond)
        self.srv.box.env.update(env or {})
        self.srv.script("noop", SILENT_SCRIPT)
        self.srv.start()
        return self.srv

    def non_reader(self, source):
        """A client that asks for the huge listing and never reads a byte."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", self.srv.port))
        send_on(sock, "GET", "/_api/big")
        return sock

    def timed_listing(self, source):
        started = time.monotonic()
        head, chunks, ended = self.srv.exchange("GET", "/_api/q", source=source)
        took = time.monotonic() - started
        self.assertEqual((head, ended, b"".join(chunks)), (API_HEAD, True, b'{"result":[{"q1":"v"\n}\n]}'))
        return took

    def test_clients_that_do_not_read_leave_turns_to_others(self):
        srv = self.start()
        for _ in range(TURNS):
            self.non_reader(ATTACKER)
        # The attacker's address gets its share of the turns; its other
        # listings wait and open nothing.
        self.assertTrue(srv.store.wait_for_connections(SHARE))
        time.sleep(FILL_S)
        self.assertEqual(srv.store.connections, SHARE)
        for source in OTHERS:
            with self.subTest(source):
                self.assertLess(self.timed_listing(source), margin(SERVED_WITHIN_S))
        # Writes of other clients go through as well.
        started = time.monotonic()
        head, chunks, ended = srv.api({"method": "noop", "fields": {"k": "v"}}, open_after=True, source=OTHERS[0])
        self.assertLess(time.monotonic() - started, margin(SERVED_WITHIN_S))
        self.assertEqual((head, chunks), (API_HEAD, [code_chunk(0)]))
        self.assertIn(b"set k v\n", srv.store.payloads())

    def test_a_reader_that_takes_nothing_loses_its_turn(self):
        srv = self.start({"WEBKVD_HEAD_TIMEOUT": str(HEAD_TIMEOUT_S)})
        hogs = [self.non_reader(ATTACKER) for _ in range(SHARE)]
        last_hog_at = time.monotonic()
        self.assertTrue(srv.store.wait_for_connections(SHARE))
        # A request from the same address waits for one of its turns, which
        # comes once a listing's reader has taken nothing for the time-out.
        took = self.timed_listing(ATTACKER)
        self.assertGreater(took, HEAD_TIMEOUT_S - 1)
        self.assertLess(took, HEAD_TIMEOUT_S + FILL_S + margin(3))
        # The readers that took nothing are closed.  Each is read only once
        # every one of them has taken nothing for the time-out: reading one
        # earlier would give it the progress it lacks, and the listing is
        # endless.
        time.sleep(max(0.0, last_hog_at + HEAD_TIMEOUT_S + margin(1) - time.monotonic()))
        for sock in hogs:
            sock.settimeout(1)
            self.assertTrue(settle(lambda: self.closed(sock), margin(10)))

    @staticmethod
    def closed(sock):
        """True once the server has closed sock; what it still finds buffered
        is read, up to a bound, so that a listing that still streams fails
        the test instead of keeping it reading."""
        taken = 0
        try:
            while taken < ENDED_READ_CAP:
                piece = sock.recv(1 << 20)
                if not piece:
                    return True
                taken += len(piece)
            return False
        except ConnectionResetError:
            return True
        except (BlockingIOError, socket.timeout):
            return False


if __name__ == "__main__":
    unittest.main()
