"""Writes the store did not keep are never acknowledged to the page: a field
the daemon refuses, or does not acknowledge within its budget, makes the
call answer -5 and start no script, and leaves a notice naming the key and
the cause.  Fields written before it stay written; none after it is sent.
A script that cannot be started is answered -6 at once, with a notice."""

import os
import time
import unittest

from support.api_http import API_HEAD, ApiServer, code_chunk, read_some
from support.fake_store import CLOSE, SILENT, Pieces, frame, standard_reply
from support.health import settle

# The receive budget of one store frame, and what a test allows beyond it.
RECV_BUDGET_S = 0.8
LATE_S = RECV_BUDGET_S + 0.7
NOTICE_WAIT_S = 5.0

# A script that leaves a file named after its call id, so that a start shows.
MARKING_SCRIPT = """#!/bin/sh
touch "{dir}/started.$1"
"""

REFUSED = "the store refused it"
SILENT_CAUSE = "no answer from the store within its budget"
LOST = "the store connection failed"
NOT_A_FRAME = "the store's answer was not a frame"

# How the daemon answers the set of the field "bad": (name, answer, cause).
SET_FAULTS = [
    ("refuses (disk full)", frame(b"err not saved\n"), REFUSED),
    ("refuses, bare", frame(b"err\n"), REFUSED),
    ("refuses with the value form", frame(b"err bad none\n"), REFUSED),
    ("stalls past the budget", SILENT, SILENT_CAUSE),
    ("acknowledges too late", Pieces([b"", frame(b"ok\n")], LATE_S), SILENT_CAUSE),
    ("closes", CLOSE, LOST),
    ("answers with a bad frame", [b"magicv2 0000003 ok\n"], NOT_A_FRAME),
]

NO_FAULT = object()  # SILENT is None: a fault of its own

# Fields in the order they are written: "bad" is the one the fault hits.
FIELDS = {"first": "1", "bad": "2", "after": "3"}


class FieldRefusals(unittest.TestCase):
    def setUp(self):
        self.fault = NO_FAULT
        self.srv = ApiServer(self, self.respond, log_level="3")
        self.srv.script("mark", MARKING_SCRIPT.replace("{dir}", self.srv.box.dir))
        self.srv.start()

    def respond(self, payload):
        if payload.startswith(b"set bad ") and self.fault is not NO_FAULT:
            return self.fault
        return standard_reply(payload)

    def sets(self):
        return [p for p in self.srv.store.payloads() if p.startswith((b"set ", b"remove "))]

    def started(self, call_id):
        return os.path.exists(os.path.join(self.srv.box.dir, f"started.{call_id}"))

    def notice_lines(self):
        """Lines written since the last call, waiting a little for the first."""
        lines = self.srv.proc.read_lines(1, NOTICE_WAIT_S)
        while True:
            more = self.srv.proc.read_lines(1, 0.2)
            if not more:
                return lines
            lines += more

    def test_a_write_not_kept_is_reported_and_starts_nothing(self):
        call_id = 100
        for name, answer, cause in SET_FAULTS:
            for with_id in (True, False):
                with self.subTest(name, with_id=with_id):
                    call_id += 1
                    self.fault = answer
                    before = len(self.sets())
                    body = {"method": "mark", "fields": FIELDS}
                    if with_id:
                        body["id"] = call_id
                    started = time.monotonic()
                    head, chunks, ended = self.srv.api(body)
                    took = time.monotonic() - started
                    self.assertEqual((head, chunks, ended), (API_HEAD, [code_chunk(-5)], True))
                    self.assertLess(took, RECV_BUDGET_S + 2.0)
                    # The field before stays written; nothing after is sent.
                    self.assertEqual(self.sets()[before:], [b"set first 1\n", b"set bad 2\n"])
                    self.assertIn(f'client 127.0.0.1: field "bad" not stored: {cause}\n', self.notice_lines())
                    if with_id:
                        # No call recorded, no script started.
                        self.assertEqual(self.srv.post_result(call_id, "late"), -1)
                        time.sleep(0.2)
                        self.assertFalse(self.started(call_id))

    def test_kept_writes_still_start_the_script(self):
        with self.srv.send("POST", "/_api/", {"method": "mark", "id": 7, "fields": FIELDS}) as sock:
            # The head comes once every field is kept; the reply then waits
            # for the script's result.
            self.assertEqual(read_some(sock, b"\r\n\r\n"), API_HEAD)
            self.assertEqual(self.sets(), [b"set first 1\n", b"set bad 2\n", b"set after 3\n"])
            self.assertTrue(settle(lambda: self.started(7)))

    def test_keys_in_the_notice_cannot_forge_lines(self):
        self.fault = frame(b"err not saved\n")
        for key in ("bad", "bad\\nforged", "b\u00e4d"):
            with self.subTest(key=key):
                self.srv.store.responder = lambda p: self.fault if p.startswith(b"set ") else standard_reply(p)
                head, chunks, ended = self.srv.api('{"method":"mark","fields":{"%s":"v"}}' % key)
                self.assertEqual(chunks, [code_chunk(-5)])
                lines = self.notice_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("client 127.0.0.1: field \""), lines)
                self.assertNotIn("\u00e4", lines[0])


class ScriptStartFailure(unittest.TestCase):
    def test_a_script_that_cannot_start_is_answered_at_once(self):
        srv = ApiServer(self, log_level="3")
        # Executable, but its interpreter does not exist: the start fails.
        srv.script("broken", "#!/nonexistent/interpreter\n")
        srv.start()
        started = time.monotonic()
        head, chunks, ended = srv.api({"method": "broken", "id": 9, "fields": {"k": "v"}})
        self.assertEqual((head, chunks, ended), (API_HEAD, [code_chunk(-6)], True))
        self.assertLess(time.monotonic() - started, 2.0)
        # The fields were stored before the start was tried.
        self.assertIn(b"set k v\n", srv.store.payloads())
        line = srv.proc.read_lines(1, NOTICE_WAIT_S)
        self.assertEqual(line, ["client 127.0.0.1: call 9: script broken not started: No such file or directory\n"])
        # The id is free again for a call of a browser that waits.
        srv.script("broken", "#!/bin/sh\nexit 0\n")
        sock = srv.send("POST", "/_api/", {"method": "broken", "id": 9})
        with sock:
            self.assertEqual(sock.recv(len(API_HEAD)), API_HEAD)
            self.assertEqual(srv.post_result(9, "done"), 0)


if __name__ == "__main__":
    unittest.main()
