"""Stored texts of any bytes inside the JSON replies, end to end with the
real store daemon: listings of values set by rook and through the API,
script results to the waiting browser and through /_result/, and the upload
reply. Every reply must parse, and give back the stored text; ordinary texts
keep their exact bytes."""

import json
import os
import unittest

from support.api_http import (API_HEAD, CALL_HEAD, SILENT_SCRIPT, ApiServer, parse_chunked, read_all,
                              read_some, result_chunk)
from support.proc import Larkd, run_rook
from support.upload_http import form, part, upload

# Texts a JSON string may hold as they are: written unchanged, and read as
# JSON reads them (a page that stored them through the API wrote them so).
ORDINARY = [
    ("words and a number", b"two words 12.5"),
    ("UTF-8", "grüße € 😀".encode()),
    ("escapes a page wrote", b'a\\"b \\u00e9 c:\\\\dir'),
]
# Anything else: the reply must give back exactly these bytes, each broken
# UTF-8 start read as one U+FFFD.
ODD = [
    ("quotes", b'say "hi"'),
    ("JSON text", b'{"x":[1,2],"y":"z"}'),
    ("member injection", b'v","injected":"1'),
    ("backslashes", b"c:\\dir\\"),
    ("an escape beside a bare quote", b'a\\"b"'),
    ("control bytes", b"tab\tbell\x07esc\x1b[0m"),
    ("line feed inside", b"one\ntwo"),
    ("not UTF-8", b"\xff\xfe caf\xe9 \xed\xa0\x80 \xe2\x82"),
    ("UTF-8 and quotes", 'grüße "€"'.encode()),
]


def expected(raw, ordinary):
    if ordinary:
        return json.loads(b'"' + raw + b'"')
    return raw.decode("utf-8", errors="replace")


class JsonText(unittest.TestCase):
    def setUp(self):
        self.srv = ApiServer(self, with_store=False)
        self.sock = self.srv.box.env["LARKD_SOCKET"]
        Larkd(self, sock=self.sock).start()
        self.srv.script("noop", SILENT_SCRIPT)
        # Calls here follow one another faster than one address may start scripts.
        self.srv.box.env["WEBKVD_SCRIPT_RATE"] = "1000"
        self.srv.start()

    def rook_set(self, key, value):
        r = run_rook([b"set", key + b"=" + value], self.sock)
        self.assertEqual(r.returncode, 0, r.stderr)

    def listing(self, prefix):
        """The chunks of GET /_api/<prefix> and the document they make."""
        head, chunks, ended = self.srv.exchange("GET", "/_api/" + prefix)
        self.assertEqual((head, ended), (API_HEAD, True))
        return chunks, json.loads(b"".join(chunks))

    def test_listing_of_values_and_keys_set_by_rook(self):
        want = {}
        cases = [(name, raw, True) for name, raw in ORDINARY] + [(name, raw, False) for name, raw in ODD]
        for i, (name, raw, ordinary) in enumerate(cases):
            self.rook_set(b"j.%d" % i, raw)
            want["j.%d" % i] = expected(raw, ordinary)
        for key in (b'j.k"q', b"j.k\\", b"j.k\xff", b"j.k\x01"):
            self.rook_set(key, b"1")
            want[key.decode(errors="replace")] = "1"
        chunks, doc = self.listing("j.,none.")
        self.assertEqual(doc, {"result": [want, {}]})
        # Ordinary entries are the very bytes stored.
        for i, (name, raw, ordinary) in enumerate(cases):
            if ordinary:
                entry = b'"j.%d":"%s"\n' % (i, raw)
                self.assertTrue(entry in chunks or b"," + entry in chunks, (name, chunks))

    def test_values_stored_through_the_api_read_back_as_posted(self):
        fields = {"p.quote": 'say "hi"', "p.bs": "c:\\dir\\", "p.ctl": "tab\tnew\nline\x01",
                  "p.utf8": "grüße € 😀", "p.json": '{"x":1}', 'p.k"q\\': "odd key"}
        for ensure_ascii in (False, True):
            with self.subTest(ensure_ascii=ensure_ascii):
                body = json.dumps({"method": "noop", "fields": fields}, ensure_ascii=ensure_ascii)
                self.assertEqual(self.srv.api(body, open_after=True)[1], [b'{ "result": 0 }'])
                self.assertEqual(self.listing("p.")[1], {"result": [fields]})

    def test_results_to_the_waiting_browser_and_through_result(self):
        cases = [(raw, True) for _, raw in ORDINARY] + [(raw, False) for _, raw in ODD] + \
            [(b"nul\x00inside", False)]
        for call_id, (raw, ordinary) in enumerate(cases, start=1):
            with self.subTest(raw=raw):
                sock = self.srv.send("POST", "/_api/", {"method": "noop", "id": call_id})
                self.assertEqual(read_some(sock, b"\r\n\r\n"), API_HEAD)
                self.assertEqual(self.srv.post_result(call_id, raw), 0)
                head, chunks, ended = parse_chunked(API_HEAD + read_all(sock))
                self.assertTrue(ended)
                self.assertEqual(json.loads(b"".join(chunks)), {"result": expected(raw, ordinary)})
                if ordinary:
                    self.assertEqual(chunks, [result_chunk(raw)])
                head, fetched, ended = parse_chunked(self.srv.fetch(call_id))
                self.assertEqual((head, fetched, ended), (CALL_HEAD, chunks, True))

    def test_upload_reply_path(self):
        # Field names as the multipart header quotes them, and as stored.
        names = [("f", "f"), ('a\\"b', 'a"b'), ("c\\\\d", "c\\d")]
        for quoted, name in names:
            with self.subTest(name):
                reply = upload(self.srv.port, form(part(quoted, b"abc")))
                head, _, body = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), reply)
                path = self.srv.box.upload + "/" + name
                self.assertEqual(json.loads(body), {"filepath": path, "filelength": 3})
                self.assertTrue(os.path.isfile(path))
                if name == "f":
                    self.assertEqual(body, b'{"filepath":"%s", "filelength":3}\n' % path.encode())


if __name__ == "__main__":
    unittest.main()
