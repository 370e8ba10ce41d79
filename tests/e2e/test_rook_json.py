"""rook --json: whatever bytes the store holds, the output is JSON that a
parser turns back into those bytes (bytes outside UTF-8 as U+FFFD); and
set KEY - stores standard input as it is, up to the largest value one
store request carries."""

import json
import os
import random
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

from support.fake_store import FakeStore, Patient, by_word, frame
from support.proc import ROOK, Larkd, run_rook, temp_dir

# Largest frame payload (seven length digits); a set carries "set KEY VALUE\n".
MAX_PAYLOAD = 9999999


def value_limit(key):
    return MAX_PAYLOAD - len(b"set") - 3 - len(key)


SPECIALS = [
    b"", b'"', b"\\", b"\\n", b"\\u0041", b'a\\"b', b"C:\\temp\\new", b"\x00", b"a\x00b",
    b"\x01\x1f\x7f", b"\t\r\n", b"\n", b"\n\n", b"line\n", b"\xff", b"\xc3", b"\xc3(", b"\xe2\x82",
    b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", "é€😀".encode(), b"__end__x", b"none",
    b"x" * 70000, bytes(range(256)) * 40,
]
PALETTE = [b'"', b"\\", b"/", b"\n", b"\r", b"\t", b"\x00", b"\x1b", b"\x7f", b" ", b"a", b"Z", b"0",
           b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\x80", b"\xbf", b"\xc3", b"\xe2\x82",
           b"\xf0\x9f", b"\xff", b"\xfe", b"u", b"{", b"}"]


def generated_values(n, seed=2026):
    rng = random.Random(seed)
    values = list(SPECIALS)
    while len(values) < n:
        values.append(b"".join(rng.choice(PALETTE) for _ in range(rng.randrange(0, 40))))
    return values


def decoded(raw):
    """What a JSON parser must yield for the stored bytes."""
    return raw.decode("utf-8", errors="replace")


class FakeListing(unittest.TestCase):
    def test_ten_thousand_values_in_one_listing(self):
        values = generated_values(10000)
        # Keys carry odd bytes too (never a blank, which ends a key).
        keys = [b"k%05d" % i + bytes([0x22, 0x5c, 0x01, 0xff][i % 4]) for i in range(len(values))]
        entries = [frame(b"list " + k + b" " + v + b"\n") for k, v in zip(keys, values)]
        stream = b"".join(entries) + frame(b"list __end__\n")
        sock = os.path.join(temp_dir(self), "s")
        with FakeStore(by_word({b"list": Patient([stream])})).start(sock):
            for args in (["--json", "listall"], ["--json", "list", "k"], ["-e", "--json", "listall"]):
                with self.subTest(args=args):
                    r = run_rook(args, sock)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertTrue(r.stdout.endswith(b"}\n"))
                    pairs = json.loads(r.stdout, object_pairs_hook=list)
                    self.assertEqual(len(pairs), len(values))
                    for (key, value), raw_key, raw in zip(pairs, keys, values):
                        self.assertEqual(key, decoded(raw_key))
                        self.assertEqual(value, decoded(raw), raw[:40])

    def test_get_prints_one_json_string(self):
        # A stored "none" reads as no value (the reply form cannot tell).
        values = [v for v in generated_values(300) if v != b"none"]
        table = {b"g%d" % i: v for i, v in enumerate(values)}

        def answer(payload):
            key = payload[len(b"get "):-1]
            return frame(b"val " + key + b" " + table[key] + b"\n")

        sock = os.path.join(temp_dir(self), "s")
        with FakeStore(by_word({b"get": answer})).start(sock):
            def one(item):
                key, raw = item
                return raw, run_rook(["-e", "--json", "get", key.decode()], sock)

            with ThreadPoolExecutor(max_workers=6) as pool:
                for raw, r in pool.map(one, table.items()):
                    with self.subTest(value=raw[:40]):
                        self.assertEqual((r.returncode, r.stderr), (0, b""))
                        self.assertTrue(r.stdout.endswith(b"\n") and r.stdout.count(b"\n") == 1)
                        self.assertEqual(json.loads(r.stdout), decoded(raw))


class StdinRoundTrips(unittest.TestCase):
    """set KEY - into the real larkd, read back with --json get."""

    def setUp(self):
        self.daemon = Larkd(self).start()

    def rook(self, *args, stdin=b""):
        return self.daemon.rook(*args, input=stdin)

    def test_any_bytes_round_trip(self):
        # Zero bytes cannot reach the daemon through a command line, but can
        # through standard input.
        values = [v for v in generated_values(400, seed=7) if v != b"none"]

        def one(item):
            i, raw = item
            key = "s%d" % i
            set_result = self.rook("-e", "set", key, "-", stdin=raw)
            return raw, set_result, self.rook("-e", "--json", "get", key)

        with ThreadPoolExecutor(max_workers=6) as pool:
            for raw, s, g in pool.map(one, enumerate(values)):
                with self.subTest(value=raw[:40]):
                    self.assertEqual((s.returncode, s.stdout, s.stderr), (0, b"", b""))
                    self.assertEqual((g.returncode, g.stderr), (0, b""))
                    self.assertEqual(json.loads(g.stdout), decoded(raw))

    def test_final_line_feed_is_kept_and_empty_input_is_an_empty_value(self):
        cases = [(b"hello\n", b"hello\n\n", "hello\n"), (b"hello", b"hello\n", "hello"),
                 (b"", b"\n", ""), (b"a b\nc\n", b"a b\nc\n\n", "a b\nc\n")]
        for stdin, plain, as_json in cases:
            with self.subTest(stdin=stdin):
                self.assertEqual(self.rook("set", "v", "-", stdin=stdin).returncode, 0)
                # An empty value is stored, not a removal.
                self.assertEqual(self.rook("-e", "get", "v").returncode, 0)
                self.assertEqual(self.rook("get", "v").stdout, plain)
                self.assertEqual(json.loads(self.rook("--json", "get", "v").stdout), as_json)

    def test_value_limit(self):
        key = "big"
        limit = value_limit(key.encode())
        r = self.rook("-e", "set", key, "-", stdin=b"y" * limit)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        g = self.rook("get", key)
        self.assertEqual(len(g.stdout), limit + 1)
        for strict in ([], ["-e"]):
            with self.subTest(strict=strict):
                r = self.rook(*strict, "set", key, "-", stdin=b"z" * (limit + 1))
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"rook: set big: value on standard input longer than the store takes", r.stderr)
                self.assertEqual(self.rook("get", key).stdout, g.stdout)

    def test_over_the_limit_nothing_reaches_the_daemon(self):
        sock = os.path.join(temp_dir(self), "s")
        with FakeStore() as store:
            store.start(sock)
            # Far over the limit, from a pipe the writer keeps filling.
            writer = subprocess.Popen(["head", "-c", "30000000", "/dev/zero"], stdout=subprocess.PIPE)
            r = subprocess.run([ROOK, "set", "k", "-"], stdin=writer.stdout, capture_output=True,
                               env={"LARKD_SOCKET": sock}, timeout=20)
            writer.stdout.close()
            writer.wait(timeout=20)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(store.connections, 0)
            self.assertEqual(store.frames, [])

    def test_stdin_form_needs_a_key_the_store_can_take(self):
        for key in ("", "a b", "a\nb"):
            with self.subTest(key=key):
                r = self.rook("set", key, "-", stdin=b"v")
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(b"not a store key: "))
        # key=value forms keep their old meaning: "-" joins the value.
        self.assertEqual(self.rook("set", "a=b", "-").returncode, 0)
        self.assertEqual(self.rook("get", "a").stdout, b"b -\n")

    def test_json_is_refused_for_other_commands(self):
        for args in (["set", "a=1"], ["remove", "a"], ["export", "a"], ["version"], ["inc", "n=1"]):
            with self.subTest(args=args):
                r = self.rook("-e", "--json", *args)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr, b"--json is for get, list, listall and watch only: %s\n" % args[0].encode())


if __name__ == "__main__":
    unittest.main()
