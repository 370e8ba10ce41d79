"""Call ids end to end, with scripts that post their own results: id 0 is an
id like any other, and an id whose browser still waits is not handed to a
second browser (that call is refused at once and starts no script)."""

import json
import os
import time
import unittest

from support.api_http import API_HEAD, ARGV_POSTER, ApiServer, code_chunk, parse_chunked, read_all, read_some, \
    result_chunk

WAIT_S = 20.0

# Marks that it started, waits until the test opens its gate, then posts
# "from <first parameter>" as the result of its call.
GATED_POSTER = """#!{python}
import http.client, os, sys, time
box = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
open(os.path.join(box, "started-%s-%s" % (sys.argv[1], sys.argv[2])), "w").close()
deadline = time.monotonic() + 20
while not os.path.exists(os.path.join(box, "go-" + sys.argv[1])) and time.monotonic() < deadline:
    time.sleep(0.02)
c = http.client.HTTPConnection("127.0.0.1", {port}, timeout=20)
c.request("POST", "/_resp/" + sys.argv[1], "from " + sys.argv[2])
c.getresponse().read()
"""


class CallIds(unittest.TestCase):
    def setUp(self):
        self.srv = ApiServer(self, with_store=False)
        self.srv.script("echo", ARGV_POSTER)
        self.srv.script("gated", GATED_POSTER)
        self.srv.start()
        self.box = self.srv.box.dir

    @staticmethod
    def body(call_id, who=None):
        body = {"method": "gated" if who else "echo", "id": call_id}
        if who:
            body["params"] = [who]
        return body

    def call(self, call_id, who=None):
        sock = self.srv.send("POST", "/_api/", self.body(call_id, who))
        self.assertEqual(read_some(sock, b"\r\n\r\n"), API_HEAD)
        return sock

    def answer(self, sock):
        head, chunks, ended = parse_chunked(API_HEAD + read_all(sock))
        self.assertTrue(ended)
        self.assertEqual(len(chunks), 1, chunks)
        return chunks[0]

    def open_gate(self, call_id):
        open(os.path.join(self.box, "go-%d" % call_id), "w").close()

    def started(self):
        return sorted(n for n in os.listdir(self.box) if n.startswith("started-"))

    def wait_started(self, name):
        deadline = time.monotonic() + WAIT_S
        while name not in self.started():
            self.assertLess(time.monotonic(), deadline, self.started())
            time.sleep(0.02)

    def test_id_0_gets_the_result_its_script_posts(self):
        chunk = self.answer(self.call(0))
        argv = json.loads(json.loads(chunk)["result"])
        self.assertEqual(argv[1:], ["0"])
        self.assertEqual(parse_chunked(self.srv.fetch(0))[1], [chunk])

    def test_a_waiting_id_is_refused_to_a_second_browser(self):
        for call_id in (0, 7):
            with self.subTest(call_id):
                first = self.call(call_id, "first")
                self.wait_started("started-%d-first" % call_id)
                # Answered at once, while the first script still waits.
                self.assertEqual(self.srv.api(self.body(call_id, "second"))[1:], ([code_chunk(-6)], True))
                probe = self.call(call_id + 1, "probe")
                self.open_gate(call_id)
                self.open_gate(call_id + 1)
                self.assertEqual(self.answer(first), result_chunk(b"from first"))
                self.assertEqual(self.answer(probe), result_chunk(b"from probe"))
                self.assertNotIn("started-%d-second" % call_id, self.started())

                # Answered: the id may be used again.
                self.assertEqual(self.answer(self.call(call_id, "third")), result_chunk(b"from third"))


if __name__ == "__main__":
    unittest.main()
