"""Where the data API's listing ends: keys and values holding the end marker
among other text are listed; a payload whose key or value is the marker, or
that is no entry and holds it, ends the prefix."""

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


if __name__ == "__main__":
    unittest.main()
