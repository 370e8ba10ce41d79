"""Jobs end to end: a methods file (WEBKVD_METHODS) with real scripts.

Times are short on purpose: keep and limit values of a few seconds stand
for the minutes a device would use, and the "long job" runs 3 s instead of
the example page's 40 s; what is checked (a reconnect finds the answer, a
limit ends the whole group) does not depend on the length."""

import json
import os
import signal
import subprocess
import time
import unittest

from support.api_http import (API_HEAD, CALL_HEAD, ApiServer, code_chunk, connect, nothing_pending, parse_chunked,
                              read_all, read_some, result_chunk, send_on)
from support.timing import margin, wait_until
from support.webkvd_process import WEBKVD, Sandbox, free_port, wait_for_port

BUSY = -7
# How soon after a script's group has ended its caller must be answered.
# The server looks every 100 ms; the margin covers a loaded test machine.
OUTCOME_WITHIN_S = 0.2
LOADED_MACHINE_MARGIN_S = margin(0.6)

METHODS = """\
# method  options
fail      keep=30
sig       keep=30
linger    keep=30
hang      limit=1
stubborn  limit=1
scan      keep=30 concurrency=merge
upgrade   concurrency=reject
apply     concurrency=serial queue=2
long      keep=30
silent    keep=30
"""

# Exits with the code in its first parameter, posting nothing.
EXITER = "#!/bin/sh\nexit $2\n"
# Ends by a signal.
SIGNALLED = "#!/bin/sh\nkill -USR1 $$\nsleep 5\n"
# Exits at once but leaves a child in its group for a while.
LINGERER = "#!/bin/sh\nsleep 1 &\nexit 0\n"
# Writes its process group's id, leaves a child behind and hangs.
HANGER = "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/../pgid-$1\"\nsleep 1000 &\nsleep 1000\n"
# The same, ignoring SIGTERM (so is its child): only SIGKILL ends them.
STUBBORN = ("#!/bin/sh\ntrap '' TERM\necho $$ > \"$(dirname \"$0\")/../pgid-$1\"\n"
            "sleep 1000 &\nsleep 1000\n")
# Counts its runs, takes a while, posts "scanned".
SCANNER = """#!{python}
import http.client, os, sys, time
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scans"), "a") as f:
    f.write(sys.argv[1] + "\\n")
time.sleep(1.0)
c = http.client.HTTPConnection("127.0.0.1", {port}, timeout=20)
c.request("POST", "/_resp/" + sys.argv[1], "scanned")
c.getresponse().read()
"""
# Notes when it starts and ends, then posts.
STAMPER = """#!{python}
import http.client, os, sys, time
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stamps")
with open(log, "a") as f:
    f.write("start %s %f\\n" % (sys.argv[1], time.monotonic()))
time.sleep(0.4)
with open(log, "a") as f:
    f.write("end %s %f\\n" % (sys.argv[1], time.monotonic()))
c = http.client.HTTPConnection("127.0.0.1", {port}, timeout=20)
c.request("POST", "/_resp/" + sys.argv[1], "applied " + sys.argv[1])
c.getresponse().read()
"""
# Runs for a while, then posts.
LONG_JOB = """#!{python}
import http.client, sys, time
time.sleep(3)
c = http.client.HTTPConnection("127.0.0.1", {port}, timeout=20)
c.request("POST", "/_resp/" + sys.argv[1], "long job done")
c.getresponse().read()
"""
# Runs until the test lets it go (a file go-<call id> beside the scripts), or
# its test's folder is gone.
HOLDER = ('#!/bin/sh\nd="$(dirname "$0")/.."\n'
          'while [ -d "$d" ] && [ ! -e "$d/go-$1" ]; do sleep 0.05; done\n')
SILENT = "#!/bin/sh\nexit 0\n"


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


class JobsServer(ApiServer):
    def __init__(self, test, methods=METHODS, env=None):
        super().__init__(test)
        methods_path = self.box.path("methods")
        with open(methods_path, "w") as f:
            f.write(methods)
        self.results = self.box.path("results")
        self.box.env.update(WEBKVD_METHODS=methods_path, WEBKVD_RESULT_DIR=self.results, **(env or {}))

    def kept_on_disk(self, text):
        """Whether a file of the result directory holds text (kept answers
        are records in shared segment files)."""
        for name in os.listdir(self.results):
            with open(os.path.join(self.results, name), "rb") as f:
                if text in f.read():
                    return True
        return False

    def fetched(self, test, path):
        head, chunks, ended = parse_chunked(read_all(self.send("GET", path)))
        test.assertEqual((head, ended), (CALL_HEAD, True))
        return chunks


class JobsTest(unittest.TestCase):
    def setUp(self):
        self.srv = JobsServer(self)
        for name, text in (("fail", EXITER), ("sig", SIGNALLED), ("linger", LINGERER), ("hang", HANGER),
                           ("stubborn", STUBBORN), ("scan", SCANNER), ("apply", STAMPER), ("long", LONG_JOB),
                           ("upgrade", HOLDER), ("silent", SILENT), ("plain", SILENT)):
            self.srv.script(name, text)
        self.srv.start()

    def release(self, call_id):
        """Lets the holding script of call_id end."""
        open(self.srv.box.path(f"go-{call_id}"), "w").close()

    def call(self, body):
        sock = self.srv.send("POST", "/_api/", body)
        self.assertEqual(read_some(sock, b"\r\n\r\n"), API_HEAD)
        return sock

    def answer(self, sock):
        head, chunks, ended = parse_chunked(API_HEAD + read_all(sock))
        self.assertTrue(ended)
        self.assertEqual(len(chunks), 1, chunks)
        return chunks[0]

    def fetched(self, path):
        head, chunks, ended = parse_chunked(read_all(self.srv.send("GET", path)))
        self.assertEqual((head, ended), (CALL_HEAD, True))
        return chunks

    def test_outcomes_of_scripts_that_post_nothing(self):
        """Answered as soon as the whole group has ended, not at 25 s, and
        fetched again by /_result/."""
        cases = [
            ("exit code", {"method": "fail", "id": 31, "params": [3]}, b'{"result":-6,"exit":3}', 0),
            ("exit 0", {"method": "fail", "id": 32, "params": [0]}, b'{"result":-6,"exit":0}', 0),
            ("signal", {"method": "sig", "id": 33}, b'{"result":-6,"signal":%d}' % signal.SIGUSR1, 0),
            # A child left in the group keeps the script running until it ends.
            ("child left behind", {"method": "linger", "id": 34}, b'{"result":-6,"exit":0}', 1.0),
        ]
        for name, body, want, runs_s in cases:
            with self.subTest(name):
                start = time.monotonic()
                chunk = self.answer(self.call(body))
                took = time.monotonic() - start
                self.assertEqual(chunk, want)
                self.assertGreaterEqual(took, runs_s * 0.9)
                self.assertLess(took, runs_s + OUTCOME_WITHIN_S + LOADED_MACHINE_MARGIN_S)
                self.assertEqual(self.fetched(f"/_result/{body['id']}"), [want])

    def test_limit_ends_the_whole_group(self):
        """SIGTERM at the limit, SIGKILL 2 s later for what ignores it; no
        process of the group is left and the caller hears of the time-out."""
        for method, call_id, grace_s in (("hang", 41, 0), ("stubborn", 42, 2)):
            with self.subTest(method):
                start = time.monotonic()
                chunk = self.answer(self.call({"method": method, "id": call_id}))
                took = time.monotonic() - start
                self.assertEqual(chunk, b'{"result":-6,"timeout":true}')
                self.assertGreaterEqual(took, 1 + grace_s - 0.1)
                self.assertLess(took, 1 + grace_s + OUTCOME_WITHIN_S + LOADED_MACHINE_MARGIN_S)
                with open(self.srv.box.path(f"pgid-{call_id}")) as f:
                    pgid = int(f.read())
                self.assertTrue(group_gone(pgid), "a process of the group is left")

    def test_merged_calls_start_one_script_and_share_its_answer(self):
        first = self.call({"method": "scan", "id": 100, "fields": {"a": "1"}})
        others = [self.call({"method": "scan", "id": 101 + i, "fields": {"b": "2"}}) for i in range(19)]
        answers = [self.answer(s) for s in [first] + others]
        self.assertEqual(answers, [result_chunk(b"scanned")] * 20)
        with open(self.srv.box.path("scans")) as f:
            self.assertEqual(f.read(), "100\n")
        # Only the first call's field was stored.
        sets = [p for p in self.srv.store.payloads() if p.startswith(b"set")]
        self.assertEqual(len(sets), 1, sets)
        # A merged call's own id fetches the answer too.
        self.assertEqual(self.fetched("/_result/105"), [result_chunk(b"scanned")])

    def test_reject_answers_busy_at_once_and_writes_nothing(self):
        running = self.call({"method": "upgrade", "id": 51})
        start = time.monotonic()
        head, chunks, ended = self.srv.api({"method": "upgrade", "id": 52, "fields": {"k": "v"}})
        took = time.monotonic() - start
        self.assertEqual((head, chunks, ended), (API_HEAD, [code_chunk(BUSY)], True))
        self.assertLess(took, 0.05 + LOADED_MACHINE_MARGIN_S)
        self.assertEqual([p for p in self.srv.store.payloads() if p.startswith(b"set")], [])
        self.release(51)
        self.assertEqual(self.answer(running), b'{"result":-6,"exit":0}')
        # Once it has ended the method takes calls again.
        self.release(53)
        again = self.call({"method": "upgrade", "id": 53})
        self.assertEqual(self.answer(again), b'{"result":-6,"exit":0}')

    def test_serial_calls_run_one_after_another_within_the_queue(self):
        first = self.call({"method": "apply", "id": 61})
        waiting = []
        for call_id in (62, 63):
            sock = self.srv.send("POST", "/_api/", {"method": "apply", "id": call_id, "fields": {"f%d" % call_id: "x"}})
            waiting.append((call_id, sock))
            time.sleep(0.05)  # arrival order
        # One running, two waiting: the queue is full.
        head, chunks, ended = self.srv.api({"method": "apply", "id": 64})
        self.assertEqual(chunks, [code_chunk(BUSY)])
        # A waiting call's fields are not stored before it starts.
        self.assertEqual([p for p in self.srv.store.payloads() if p.startswith(b"set")], [])
        self.assertEqual(self.answer(first), result_chunk(b"applied 61"))
        for call_id, sock in waiting:
            data = read_all(sock)
            head, chunks, ended = parse_chunked(data)
            self.assertEqual((head, chunks, ended), (API_HEAD, [result_chunk(b"applied %d" % call_id)], True))
        with open(self.srv.box.path("stamps")) as f:
            stamps = [line.split() for line in f]
        self.assertEqual([s[0] + s[1] for s in stamps],
                         ["start61", "end61", "start62", "end62", "start63", "end63"])

    def test_result_fetched_after_a_reconnect_with_wait(self):
        """The page is reloaded: its waiting reply is gone, the job goes on,
        and a new connection waits for the answer by id."""
        sock = self.call({"method": "long", "id": 71})
        sock.close()
        start = time.monotonic()
        self.assertEqual(self.fetched("/_result/71?wait=1"), [b'{"result":-6,"state":"running"}'])
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        # Plain /_result/ answers as it always has while nothing is there.
        self.assertEqual(self.fetched("/_result/71"), [b"-1"])
        self.assertEqual(self.fetched("/_result/71?wait=10"), [result_chunk(b"long job done")])
        self.assertTrue(self.srv.kept_on_disk(result_chunk(b"long job done")))

    def test_wait_values(self):
        """wait takes whole seconds (more than 60 counts as 60); any other
        spelling is refused with 400; other query parameters are ignored."""
        self.srv.post_result(0, "")  # (nothing pending: -1)
        for query, want in (("wait=0", [b"-1"]), ("wait=999999999999999999999", [b"-1"]), ("x=1&wait=0", [b"-1"]),
                            ("WAIT=5", [b"-1"]), ("", [b"-1"])):
            with self.subTest(query):
                self.assertEqual(self.fetched(f"/_result/999?{query}"), want)
        for query in ("wait", "wait=", "wait=-1", "wait=+3", "wait=1.5", "wait=3s", "wait=%33"):
            with self.subTest(query):
                data = read_all(self.srv.send("GET", f"/_result/999?{query}"))
                self.assertTrue(data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data)

    def test_a_method_the_file_does_not_name_is_unchanged(self):
        """A method the file does not name behaves as without a file."""
        sock = self.call({"method": "plain", "id": 81})
        time.sleep(0.5)
        self.assertTrue(nothing_pending(sock))
        self.assertEqual(self.srv.post_result(81, "hi"), 0)
        self.assertEqual(self.answer(sock), result_chunk(b"hi"))
        self.assertEqual(os.listdir(self.srv.results), [])


class BoundsTest(unittest.TestCase):
    def test_the_oldest_kept_result_goes_first(self):
        srv = JobsServer(self, env={"WEBKVD_RESULT_MAX": "2"})
        srv.script("silent", SILENT)
        srv.start()
        for call_id in (1, 2, 3):
            sock = srv.send("POST", "/_api/", {"method": "silent", "id": call_id})
            self.assertEqual(parse_chunked(read_all(sock))[1], [b'{"result":-6,"exit":0}'])
        outcome = [b'{"result":-6,"exit":0}']
        self.assertEqual([srv.fetched(self, f"/_result/{i}") for i in (1, 2, 3)], [[b"-1"], outcome, outcome])
        self.assertEqual(os.stat(srv.results).st_mode & 0o777, 0o700)

    def test_bytes_bound(self):
        srv = JobsServer(self, env={"WEBKVD_RESULT_BYTES": "150"})
        srv.script("silent", SILENT)
        srv.start()
        for call_id in (1, 2, 3):
            read_all(srv.send("POST", "/_api/", {"method": "silent", "id": call_id}))
        kept = sorted(os.listdir(srv.results))
        total = sum(os.path.getsize(os.path.join(srv.results, n)) for n in kept)
        self.assertLessEqual(total, 150)
        self.assertEqual(srv.fetched(self, "/_result/3"), [b'{"result":-6,"exit":0}'])
        self.assertEqual(srv.fetched(self, "/_result/1"), [b"-1"])


class MethodsFileTest(unittest.TestCase):
    def test_bad_lines_stop_the_start_with_file_line_and_reason(self):
        cases = [
            ("unknown option", "scan keep=3\nscan2 kep=3\n", 2, "unknown option 'kep=3'"),
            ("bad number", "scan keep=3s\n", 1, "keep must be a whole number of seconds from 1 to 604800: '3s'"),
            ("duplicate", "# c\nscan\n\nscan limit=2\n", 4, "method named twice: 'scan'"),
            ("bad mode", "* concurrency=queue\n", 1, "concurrency must be any, reject, merge or serial: 'queue'"),
        ]
        for name, text, line, reason in cases:
            with self.subTest(name):
                box = Sandbox()
                self.addCleanup(box.cleanup)
                path = box.path("methods")
                with open(path, "w") as f:
                    f.write(text)
                env = dict(box.env, WEBKVD_METHODS=path, WEBKVD_RESULT_DIR=box.path("results"))
                p = subprocess.run([WEBKVD, "-p", f"127.0.0.1:{free_port()}", "-w", box.www], env=env,
                                   capture_output=True, timeout=20)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout.decode(), f"Error in methods file: {path}:{line}\ncause: {reason}\n")


class DaemonKeepTest(unittest.TestCase):
    def test_kept_result_survives_a_restarted_server_child(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        path = box.path("methods")
        with open(path, "w") as f:
            f.write("silent keep=30\n")
        script = os.path.join(box.scripts, "silent")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nsleep 1\n")
        os.chmod(script, 0o755)
        port = free_port()
        env = dict(box.env, WEBKVD_METHODS=path, WEBKVD_RESULT_DIR=box.path("results"),
                   WEBKVD_PID_FILE=box.path("pid"))
        launched = subprocess.run([WEBKVD, "-d", "-p", f"127.0.0.1:{port}", "-w", box.www], env=env,
                                  capture_output=True, timeout=20)
        self.assertEqual(launched.returncode, 0, launched.stderr)
        with open(box.path("pid")) as f:
            supervisor = int(f.read())
        self.addCleanup(lambda: os.kill(supervisor, signal.SIGTERM))
        self.assertTrue(wait_for_port(port))

        sock = connect(port)
        send_on(sock, "POST", "/_api/", {"method": "silent", "id": 7})
        self.assertEqual(read_some(sock, b"\r\n\r\n"), API_HEAD)
        resp = connect(port)
        send_on(resp, "POST", "/_resp/7", "kept text")
        read_all(resp)
        self.assertEqual(parse_chunked(API_HEAD + read_all(sock))[1], [result_chunk(b"kept text")])

        with open(f"/proc/{supervisor}/task/{supervisor}/children") as f:
            [child] = [int(x) for x in f.read().split()]
        os.kill(child, signal.SIGKILL)

        def served_by_new_child():
            try:
                with open(f"/proc/{supervisor}/task/{supervisor}/children") as f:
                    children = [int(x) for x in f.read().split()]
            except OSError:
                return False
            return children and children != [child] and wait_for_port(port)
        self.assertTrue(wait_until(served_by_new_child, 10))
        fetch = connect(port)
        send_on(fetch, "GET", "/_result/7")
        self.assertEqual(parse_chunked(read_all(fetch))[1], [result_chunk(b"kept text")])


if __name__ == "__main__":
    unittest.main()
