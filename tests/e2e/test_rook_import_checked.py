"""rook import --check and --atomic: bad lines named with nothing stored,
and an import whose failed write leaves the store as it found it."""

import os
import unittest

from support.fake_store import CLOSE, FakeStore, frame
from support.proc import Larkd, run_rook, temp_dir

MAX_PAYLOAD = 9999999

# A bad line in the middle of good ones, and every kind of bad line.
MIXED = (b"# settings\n"
         b"a=1\n"
         b"bad line\n"
         b"  b c=2\n"
         b"=3\n"
         b"ok=4\n"
         b"z\x00=5\n"
         b"\n"
         b"last=6")
MIXED_PROBLEMS = ["3: not key=value", "4: key holds a blank", "5: empty key", "7: line holds a zero byte"]


class Keys:
    """A fake daemon's keys: get, set and remove as larkd does them, with the
    n-th set answered by failure (and not applied) instead."""

    def __init__(self, data, fail_set=None, failure=None):
        self.data = dict(data)
        self.fail_set = fail_set
        self.failure = failure
        self.sets = 0

    def __call__(self, payload):
        word, _, rest = payload[:-1].partition(b" ")
        if word == b"get":
            value = self.data.get(rest)
            return frame(b"val " + rest + b" " + (b"none" if value is None else value) + b"\n")
        if word == b"set":
            self.sets += 1
            if self.sets == self.fail_set:
                return self.failure
            key, _, value = rest.partition(b" ")
            self.data[key] = value
            return frame(b"ok\n")
        if word == b"remove":
            self.data.pop(rest, None)
            return frame(b"ok\n")
        return frame(b"err unknown request\n")


class Checked(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)
        self.sock = os.path.join(self.dir, "s")

    def file(self, data, name="in.txt"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_check_names_every_bad_line_and_needs_no_daemon(self):
        path = self.file(MIXED)
        for option in ("--check", "--atomic"):
            with self.subTest(option=option):
                with FakeStore() as store:
                    store.start(self.sock)
                    r = run_rook(["import", option, path], self.sock)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode(), "".join("%s:%s\n" % (path, p) for p in MIXED_PROBLEMS))
                    self.assertEqual((store.connections, store.frames), (0, []))

    def test_check_of_good_files(self):
        limit = MAX_PAYLOAD - len("set") - 3 - len("big")
        cases = [
            ("comments and blanks", b"# only\n\n   \n", 0, ""),
            ("key=value forms", b"a=1\n  k==v  \r\n\tt=2\npath=/a b\n", 0, ""),
            ("largest value", b"big=" + b"v" * limit + b"\n", 0, ""),
            ("one byte more", b"big=" + b"v" * (limit + 1) + b"\n", 1, "1: value too long for one store request"),
        ]
        for name, data, status, problem in cases:
            with self.subTest(name):
                path = self.file(data)
                r = run_rook(["import", "--check", path], self.sock)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stderr.decode(), "%s:%s\n" % (path, problem) if problem else "")

    def test_usage(self):
        cases = [
            (["import", "--check"], b"missing argument: import\n"),
            (["import", "--atomic"], b"missing argument: import\n"),
            (["import", "--check", "nofile"], b"rook: import nofile: cannot open: No such file or directory\n"),
            (["import", "--atomic", "nofile"], b"rook: import nofile: cannot open: No such file or directory\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = run_rook(["-e"] + args, self.sock)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", err))

    def test_atomic_restores_what_it_changed_when_the_third_write_fails(self):
        before = {b"a": b"old a", b"e": b""}
        lines = b"a=1\nb=2\ne=3\nc=4\n"
        cases = [
            # A refused write changed nothing: the keys before it go back, over
            # the same connection.
            ("refused", frame(b"err not saved\n"), "refused by the store: err not saved", ["b", "a"],
             [b"remove b\n", b"set a old a\n"]),
            # No answer, or a closed connection: whether e changed is unknown,
            # so it goes back too, over a new connection.
            ("silent", None, "no answer from the store within 2 s", ["e", "b", "a"],
             [b"set e \n", b"remove b\n", b"set a old a\n"]),
            ("closed", CLOSE, "connection to the store lost", ["e", "b", "a"],
             [b"set e \n", b"remove b\n", b"set a old a\n"]),
        ]
        for name, failure, cause, restored, restoring in cases:
            with self.subTest(name):
                path = self.file(lines)
                keys = Keys(before, fail_set=3, failure=failure)
                with FakeStore(keys) as store:
                    store.start(self.sock)
                    r = run_rook(["import", "--atomic", path], self.sock)
                    frames = store.payloads()
                self.assertEqual(r.returncode, 3, r.stderr)
                expected = ["rook: %s:3 e: %s" % (path, cause)] + ["rook: import %s: restored %s" % (path, k)
                                                                  for k in restored]
                self.assertEqual(r.stderr.decode().splitlines(), expected)
                self.assertEqual(keys.data, before)
                self.assertEqual(frames, [b"get a\n", b"set a 1\n", b"get b\n", b"set b 2\n", b"get e\n",
                                          b"set e 3\n"] + restoring)

    def test_atomic_when_the_first_write_fails_has_nothing_to_restore(self):
        path = self.file(b"a=1\nb=2\n")
        keys = Keys({}, fail_set=1, failure=frame(b"err not saved\n"))
        with FakeStore(keys) as store:
            store.start(self.sock)
            r = run_rook(["import", "--atomic", path], self.sock)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stderr.decode(), "rook: %s:1 a: refused by the store: err not saved\n" % path)
        self.assertEqual(keys.data, {})

    def test_atomic_with_the_store_down(self):
        path = self.file(b"a=1\n")
        r = run_rook(["import", "--atomic", path], self.sock)
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stderr.decode(), "rook: import %s: store unreachable: No such file or directory\n" % path)

    def test_atomic_against_larkd(self):
        daemon = Larkd(self).start()
        self.assertEqual(daemon.rook("set", "keep=x").returncode, 0)
        path = self.file(b"# new\nn_a=1\n  n_b=two \nkeep=y\nn_a=3\n")
        r = daemon.rook("import", "--atomic", path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(daemon.rook("listall").stdout, b"keep=y\nn_a=3\nn_b=two\n")
        bad = self.file(b"n_c=1\nnot key value\n", name="bad.txt")
        r = daemon.rook("import", "--atomic", bad)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(daemon.rook("listall").stdout, b"keep=y\nn_a=3\nn_b=two\n")


if __name__ == "__main__":
    unittest.main()
