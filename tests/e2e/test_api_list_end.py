"""Where the data API's listing ends: keys and values holding the end marker
among other text are listed; a payload whose key or value is the marker, or
that is no entry and holds it, ends the prefix, and the rest of that
prefix's stream never shows up under the next prefix."""

import unittest

from support.api_http import API_HEAD, ApiServer
from support.fake_store import by_word, frame

ENTRIES = [frame(b"list a x__end__y\n"), frame(b"list k__end__ 2\n")]
LISTED = [b"{", b'"a":"x__end__y"\n', b',"k__end__":"2"\n', b"}\n"]


class ListEnd(unittest.TestCase):
    def test_entries_holding_the_marker_are_listed(self):
        endings = [
            ("end frame", frame(b"list __end__\n")),
            ("key is the marker", frame(b"list __end__ 9\n")),
            ("value is the marker", frame(b"list z __end__\n")),
            ("no entry shape", frame(b"list x__end__\n")),
        ]
        for name, ending in endings:
            with self.subTest(name):
                # What follows the ending would belong to the next prefix's
                # request; none is asked for here.
                srv = ApiServer(self, by_word({b"list": ENTRIES + [ending]})).start()
                head, chunks, ended = srv.exchange("GET", "/_api/p")
                self.assertEqual(head, API_HEAD)
                self.assertTrue(ended)
                self.assertEqual(chunks, [b'{"result":['] + LISTED + [b"]}"])


# The daemon's stream for "p" goes on after an entry that holds the marker;
# what follows must not become the next prefix's entries.
AFTER_MARKER = [frame(b"list p2 rest\n"), frame(b"list __end__\n")]
OWN = {b"q": [frame(b"list q1 own\n"), frame(b"list __end__\n")],
       b"r": [frame(b"list r1 own\n"), frame(b"list __end__\n")]}


def listing(marker_entry):
    def respond(payload):
        prefix = payload[5:].rstrip(b"\n")
        if prefix == b"p":
            return [frame(b"list p1 v\n"), marker_entry] + AFTER_MARKER
        return OWN.get(prefix, [frame(b"list __end__\n")])
    return respond


class AfterTheMarker(unittest.TestCase):
    def test_the_next_prefix_gets_its_own_entries(self):
        markers = [
            ("key is the marker", frame(b"list __end__ 9\n")),
            ("value is the marker", frame(b"list p9 __end__\n")),
            ("key and value are the marker", frame(b"list __end__ __end__\n")),
        ]
        for name, marker in markers:
            with self.subTest(name):
                srv = ApiServer(self, by_word({b"list": listing(marker)})).start()
                head, chunks, ended = srv.exchange("GET", "/_api/p,q,r")
                self.assertEqual((head, ended), (API_HEAD, True))
                self.assertEqual(b"".join(chunks),
                                 b'{"result":[{"p1":"v"\n}\n,{"q1":"own"\n}\n,{"r1":"own"\n}\n]}')
                # q on a connection of its own; r follows q's real end on it.
                self.assertEqual(srv.store.connections, 2)

    def test_real_ends_keep_one_connection(self):
        srv = ApiServer(self, by_word({b"list": listing(frame(b"list __end__\n"))})).start()
        head, chunks, ended = srv.exchange("GET", "/_api/q,r,q")
        self.assertEqual(b"".join(chunks),
                         b'{"result":[{"q1":"own"\n}\n,{"r1":"own"\n}\n,{"q1":"own"\n}\n]}')
        self.assertEqual(srv.store.connections, 1)


if __name__ == "__main__":
    unittest.main()
