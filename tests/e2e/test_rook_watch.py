"""rook watch and rook wait, the commands that poll the store: against the
real larkd for what they print and when they end, and against a scripted
fake daemon for the answers larkd never gives (refusals, malformed frames,
connections it closes)."""

import json
import os
import select
import signal
import subprocess
import time
import unittest

from support.fake_store import CLOSE, FakeStore, by_word, frame
from support.proc import ROOK, WAIT_S, Larkd, run_rook, temp_dir

# Small polling intervals keep the tests quick; a change must show within a
# few of them.
FAST = ["--interval", "20"]
SHOW_S = 5.0
NO_SUCH = b"store unreachable: No such file or directory"
# What a store that goes away while rook polls it leaves, depending on how
# far its shutdown got at the poll: a connection closed under the request,
# a socket that refuses, or no socket at all.
GONE = (b"connection to the store lost", b"store unreachable: Connection refused", NO_SUCH)


def start_rook(sock, *args):
    """rook running in the background with its output on pipes."""
    return subprocess.Popen([ROOK] + list(args), env={"LARKD_SOCKET": sock}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


class Lines:
    """Reads a running rook's standard output line by line, each read bounded
    in time: a line that only comes when rook exits (a buffered pipe) fails."""

    def __init__(self, test, proc):
        self.proc = proc
        self.buf = b""
        test.addCleanup(self.close)

    def line(self, timeout=SHOW_S):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("no line within %.1f s (have %r)" % (timeout, self.buf))
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("rook ended its output (have %r)" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def nothing_within(self, seconds):
        """True when no output comes within seconds."""
        return not self.buf and not select.select([self.proc.stdout], [], [], seconds)[0]

    def end(self, sig=None):
        """Signals rook (if sig) and returns (status, rest of stdout, stderr)."""
        if sig is not None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=WAIT_S)
        return self.proc.returncode, self.buf + out, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


class Watch(unittest.TestCase):
    def setUp(self):
        self.daemon = Larkd(self).start()

    def rook(self, *args):
        r = self.daemon.rook(*args)
        self.assertEqual(r.returncode, 0, (args, r.stderr))

    def watch(self, *args):
        return Lines(self, start_rook(self.daemon.sock, *args))

    def test_listing_then_one_line_per_change_through_a_pipe(self):
        self.rook("set", "w.a=1")
        self.rook("set", "w.b=x y")
        self.rook("set", "other=1")
        lines = self.watch("watch", "w.", *FAST)
        # Each line arrives while rook still runs: the pipe is not buffered up.
        self.assertEqual([lines.line(), lines.line()], [b"w.a=1", b"w.b=x y"])
        steps = [
            (["set", "w.c=3"], b"w.c=3"),         # a new key
            (["set", "w.b=z=1"], b"w.b=z=1"),     # a changed value
            (["remove", "w.a"], b"w.a="),         # a key gone
            (["set", "w.a=back"], b"w.a=back"),   # and back again
        ]
        for args, line in steps:
            with self.subTest(args=args):
                self.rook(*args)
                self.assertEqual(lines.line(), line)
        # Keys outside the prefix, and a set to the same value, print nothing.
        self.rook("set", "other=2")
        self.rook("set", "w.c=3")
        self.assertTrue(lines.nothing_within(0.2))
        self.assertEqual(lines.end(signal.SIGINT), (0, b"", b""))

    def test_stop_signals_end_it_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                self.rook("set", "s.k=v")
                # A long interval: the signal must end the sleep, not wait it out.
                lines = self.watch("watch", "s.", "--interval", "60000")
                self.assertEqual(lines.line(), b"s.k=v")
                started = time.monotonic()
                self.assertEqual(lines.end(sig), (0, b"", b""))
                self.assertLess(time.monotonic() - started, SHOW_S)

    def test_a_reader_that_goes_away_ends_it_with_status_0(self):
        self.rook("set", "r.k=1")
        proc = start_rook(self.daemon.sock, "watch", "r.", *FAST)
        lines = Lines(self, proc)
        self.assertEqual(lines.line(), b"r.k=1")
        proc.stdout.close()
        self.rook("set", "r.k=2")
        self.assertEqual(proc.wait(timeout=SHOW_S), 0)
        self.assertEqual(proc.stderr.read(), b"")

    def test_json_lines(self):
        self.rook("set", 'j.q=say "hi"')
        lines = self.watch("--json", "watch", "j.", *FAST)
        self.assertEqual(json.loads(lines.line()), {"j.q": 'say "hi"'})
        self.rook("set", "j.n=1")
        self.assertEqual(json.loads(lines.line()), {"key": "j.n", "value": "1"})
        self.rook("remove", "j.q")
        self.assertEqual(json.loads(lines.line()), {"key": "j.q"})
        self.assertEqual(lines.end(signal.SIGINT)[0], 0)
        # An empty listing is an empty object, as with --json list.
        lines = self.watch("--json", "watch", "none.", *FAST)
        self.assertEqual(lines.line(), b"{}")

    def test_store_that_goes_away_ends_it_with_status_4(self):
        for options in ([], ["-q"]):
            with self.subTest(options=options):
                daemon = Larkd(self).start()
                daemon.rook("set", "g.k=1")
                lines = Lines(self, start_rook(daemon.sock, *options, "watch", "g.", *FAST))
                self.assertEqual(lines.line(), b"g.k=1")
                daemon.stop()
                status, out, err = lines.end()
                self.assertEqual((status, out), (4, b""))
                if options:
                    self.assertEqual(err, b"")
                else:
                    self.assertIn(err, [b"rook: watch g.: " + cause + b"\n" for cause in GONE])


class Wait(unittest.TestCase):
    def setUp(self):
        self.daemon = Larkd(self).start()
        for kv in ("k=v", "eq=a=b", "sp=a b", "n=1"):
            self.assertEqual(self.daemon.rook("set", kv).returncode, 0)

    def test_statuses_when_the_store_already_answers(self):
        timed_out = b"rook: wait %s: timed out after 0 s\n"
        cases = [
            (["k=v"], 0, b""),
            (["k"], 0, b""),                       # any value will do
            (["eq=a=b"], 0, b""),                  # split at the first "="
            (["sp=a b"], 0, b""),
            (["gone="], 0, b""),                   # "KEY=": the key has no value
            (["k=w", "--timeout", "0"], 1, timed_out % b"k"),
            (["k=v ", "--timeout", "0"], 1, timed_out % b"k"),
            (["k=", "--timeout", "0"], 1, timed_out % b"k"),
            (["eq=a", "--timeout", "0"], 1, timed_out % b"eq"),
            (["gone", "--timeout", "0", "--interval", "5"], 1, timed_out % b"gone"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                for strict in ([], ["-e"]):
                    r = self.daemon.rook(*strict, "wait", *args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (status, b"", err))

    def test_returns_once_the_value_comes(self):
        for args, sets in [(["late=ready"], ["late=no", "late=ready"]), (["born"], ["born=1"]),
                           (["n="], [None])]:
            with self.subTest(args=args):
                proc = start_rook(self.daemon.sock, "wait", *args, "--timeout", "20", *FAST)
                for kv in sets:
                    time.sleep(0.1)
                    self.assertIsNone(proc.poll())
                    r = self.daemon.rook("remove", "n") if kv is None else self.daemon.rook("set", kv)
                    self.assertEqual(r.returncode, 0)
                out, err = proc.communicate(timeout=SHOW_S)
                self.assertEqual((proc.returncode, out, err), (0, b"", b""))

    def test_time_out_waits_the_time_given(self):
        started = time.monotonic()
        r = self.daemon.rook("wait", "k=never", "--timeout", "1", *FAST)
        took = time.monotonic() - started
        self.assertEqual((r.returncode, r.stderr), (1, b"rook: wait k: timed out after 1 s\n"))
        self.assertGreaterEqual(took, 1.0)
        self.assertLess(took, SHOW_S)

    def test_unreachable_store_is_status_2(self):
        nowhere = os.path.join(temp_dir(self), "nobody")
        r = run_rook(["wait", "k"], nowhere)
        self.assertEqual((r.returncode, r.stderr), (2, b"rook: wait k: " + NO_SUCH + b"\n"))
        r = run_rook(["-q", "wait", "k=v", "--timeout", "5"], nowhere)
        self.assertEqual((r.returncode, r.stderr), (2, b""))
        # A store that goes away while rook waits.
        proc = start_rook(self.daemon.sock, "wait", "never", *FAST)
        time.sleep(0.1)
        self.daemon.stop()
        out, err = proc.communicate(timeout=SHOW_S)
        self.assertEqual(proc.returncode, 2)
        self.assertIn(err, [b"rook: wait never: " + cause + b"\n" for cause in GONE])


class Answers(unittest.TestCase):
    """What larkd never answers: error answers, malformed frames, and
    connections closed after each answer."""

    def fake(self, responder):
        sock = os.path.join(temp_dir(self), "s")
        store = FakeStore(responder).start(sock)
        self.addCleanup(store.stop)
        return sock, store

    def test_refused_and_malformed_answers(self):
        bad = b"magicv2 0000003 ok\n"
        cases = [
            # (responder, wait status or None, watch status, cause)
            (by_word({b"get": frame("err k none\n"), b"list": [frame("err no\n"), frame("list __end__\n")]}),
             2, 3, b"refused by the store: err"),
            (lambda payload: bad, 2, 4, b"malformed answer from the store"),
            # A listing entry without a value (wait gets larkd-like answers here).
            (by_word({b"list": frame("list lonely\n")}), None, 4, b"malformed answer from the store"),
        ]
        for responder, wait_status, watch_status, cause in cases:
            with self.subTest(cause=cause):
                sock, _ = self.fake(responder)
                if wait_status is not None:
                    r = run_rook(["wait", "k=v"], sock, timeout=SHOW_S)
                    self.assertEqual(r.returncode, wait_status)
                    self.assertTrue(r.stderr.startswith(b"rook: wait k: " + cause), r.stderr)
                r = run_rook(["watch", "p", "--interval", "20"], sock, timeout=SHOW_S)
                self.assertEqual((r.returncode, r.stdout), (watch_status, b""))
                self.assertTrue(r.stderr.startswith(b"rook: watch p: " + cause), r.stderr)

    def test_a_listing_past_the_bound_ends_it(self):
        # Seven entries of almost 10 MB: past the 64 MiB a listing may hold.
        big = [frame(b"list p.%d " % i + b"x" * 9_990_000 + b"\n") for i in range(7)]
        sock, _ = self.fake(by_word({b"list": big + [frame("list __end__\n")]}))
        r = run_rook(["watch", "p."], sock)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"rook: watch p.: listing over 67108864 bytes, too large to watch\n")

    def test_a_closed_connection_is_replaced_and_polls_keep_their_pace(self):
        listing = [frame("list p.a 1\n"), frame("list __end__\n"), CLOSE]
        sock, store = self.fake(by_word({b"list": listing}))
        lines = Lines(self, start_rook(sock, "watch", "p.", "--interval", "100"))
        self.assertEqual(lines.line(), b"p.a=1")
        self.assertTrue(store.wait_for_frames(4))
        time.sleep(0.5)
        self.assertEqual(lines.end(signal.SIGINT), (0, b"", b""))
        payloads = store.payloads()
        self.assertEqual(set(payloads), {b"list p.\n"})
        # One list per interval (about 9 in 0.9 s), not a busy loop.
        self.assertLessEqual(len(payloads), 15)
        self.assertEqual(store.connections, len(payloads))
        # wait likewise opens a fresh connection when the kept one closed.
        answers = iter([frame("val k none\n"), frame("val k v\n")])
        sock, store = self.fake(by_word({b"get": lambda payload: [next(answers), CLOSE]}))
        r = run_rook(["wait", "k=v", "--timeout", "5"] + FAST, sock)
        self.assertEqual((r.returncode, r.stderr, store.connections), (0, b"", 2))


class Usage(unittest.TestCase):
    def test_usage_errors_send_nothing(self):
        cases = [
            (["watch"], b"missing argument: watch\n"),
            (["wait"], b"missing argument: wait\n"),
            (["watch", "a b"], b"not a store key: a b\n"),
            (["wait", "=v"], b"not a store key: =v\n"),
            (["wait", "a b=v"], b"not a store key: a b=v\n"),
            (["watch", "p", "--timeout", "1"], b"unknown option for watch: --timeout\n"),
            (["wait", "k", "v"], b"unknown option for wait: v\n"),
            (["wait", "k", "--interval"], b"missing value: --interval\n"),
            (["watch", "p", "--interval", "5", "--interval", "6"], b"option given twice: --interval\n"),
            (["wait", "k", "--timeout", "1", "--timeout", "1"], b"option given twice: --timeout\n"),
            (["--json", "wait", "k"], b"--json is for get, list, listall and watch only: wait\n"),
        ] + [(["watch", "p", "--interval", v], b"bad value for --interval: %s (milliseconds, 1 to 3600000)\n"
              % v.encode()) for v in ("0", "-5", "+5", "1.5", "", "5ms", " 5", "3600001", "9" * 30)] + [
            (["wait", "k", "--timeout", v], b"bad value for --timeout: %s (seconds, 0 to 86400)\n" % v.encode())
            for v in ("-1", "86401", "1s", "0x10")]
        sock = os.path.join(temp_dir(self), "s")
        with FakeStore().start(sock) as store:
            for args, err in cases:
                with self.subTest(args=args):
                    r = run_rook(["-e"] + args, sock)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", err))
            # Without -e the help text follows, as for the other commands.
            r = run_rook(["watch", "p", "--interval", "0"], sock)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith(b"bad value for --interval: 0 ") and b"\nhelp:\n" in r.stderr)
            self.assertEqual(store.connections, 0)
            # The bounds themselves are good ("k=": the fake store has no k).
            r = run_rook(["-e", "wait", "k=", "--interval", "3600000", "--timeout", "86400"], sock)
            self.assertEqual((r.returncode, r.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
