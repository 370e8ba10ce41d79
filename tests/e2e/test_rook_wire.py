"""rook against a scripted fake daemon: the exact bytes it sends, what it
prints from each reply form, and its exit statuses when replies go wrong."""

import os
import signal
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

from support.fake_store import CLOSE, SILENT, FakeStore, Pieces, by_word, frame
from support.proc import ROOK, run_rook, temp_dir

HELP_COMMANDS = (b"help:\nrook set key=value\nrook get key\nrook list key\nrook listall\n"
                 b"rook version\nrook remove key\nrook export key\nrook import filename.txt\n"
                 b"rook save prefix\nrook inc key=value\nrook desc key=value\n")
# The options for scripts follow the command lines, which stay as they were.
HELP_OPTIONS = (b"rook -e command ...\nROOK_STRICT=1 rook command ...\nrook -q command ...\n"
                b"rook --json get key\nrook --json list key\nrook --json listall\nrook set key -\n"
                b"rook import --check filename.txt\nrook import --atomic filename.txt\n")
# Then the commands that poll the store.
HELP_LIVE = (b"rook watch prefix [--interval ms]\nrook --json watch prefix [--interval ms]\n"
             b"rook wait key=value [--timeout s] [--interval ms]\nrook wait key [--timeout s] [--interval ms]\n")
HELP = HELP_COMMANDS + HELP_OPTIONS + HELP_LIVE

VERSION = ("rook %s\n" % os.environ.get("PROJECT_VERSION", "")).encode()

# Command lines answered before the daemon is reached, the same whether it is
# up or not: (arguments, exit status, standard output, standard error).
NO_DAEMON_NEEDED = [
    (["help"], 0, HELP, b""),
    (["-h"], 0, HELP, b""),
    (["--help"], 0, HELP, b""),
    (["help", "set"], 0, HELP, b""),
    (["--version"], 0, VERSION, b""),
    (["update", "k"], 1, b"", b"unknown command: update\n" + HELP),
    (["sett", "a=1"], 1, b"", b"unknown command: sett\n" + HELP),
    (["LIST", "k"], 1, b"", b"unknown command: LIST\n" + HELP),
    (["listall2"], 1, b"", b"unknown command: listall2\n" + HELP),
    (["-x"], 1, b"", b"unknown command: -x\n" + HELP),
    ([""], 1, b"", b"unknown command: \n" + HELP),
    (["set", "k"], 1, b"", b"argument is not key=value: set k\n" + HELP),
    (["inc", "k", "a=b"], 1, b"", b"argument is not key=value: inc k\n" + HELP),
    (["desc", "k"], 1, b"", b"argument is not key=value: desc k\n" + HELP),
] + [([w], 1, b"", b"missing argument: %s\n" % w.encode() + HELP)
     for w in ("set", "inc", "desc", "list", "export", "get", "remove", "import", "save", "watch", "wait")]

LIST_AB = [frame("list a 1\n"), frame("list b 2 x\n"), frame("list __end__\n")]


class FakeDaemonCase(unittest.TestCase):
    def start_fake(self, responder=None):
        self.sock = os.path.join(temp_dir(self), "s")
        store = FakeStore(responder) if responder else FakeStore()
        store.start(self.sock)
        self.addCleanup(store.stop)
        return store

    def rook(self, *args, **kw):
        return run_rook(args, self.sock, **kw)


class RequestBytes(FakeDaemonCase):
    def test_each_command_sends_its_frame(self):
        cases = [
            (["set", "a=b=c"], b"magicv1 0000010 set a b=c\n"),
            (["set", "k=v", "w"], b"magicv1 0000010 set k v w\n"),
            (["set", "path=/a b"], b"magicv1 0000014 set path /a b\n"),
            (["set", "k="], b"magicv1 0000007 set k \n"),
            (["get", "k"], b"magicv1 0000006 get k\n"),
            (["remove", "k"], b"magicv1 0000009 remove k\n"),
            (["list", "p"], b"magicv1 0000007 list p\n"),
            (["export", "p"], b"magicv1 0000007 list p\n"),
            (["listall"], b"magicv1 0000013 list __all__\n"),
            (["version"], b"magicv1 0000017 version __curr__\n"),
            (["inc", "n=1", "2"], b"magicv1 0000010 inc n 1 2\n"),
            (["desc", "n=5"], b"magicv1 0000009 desc n 5\n"),
            (["get", "k", "ignored"], b"magicv1 0000006 get k\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                store = self.start_fake()
                r = self.rook(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(store.wait_for_frames(1))
                self.assertEqual(store.frames, [expected])

    def test_command_words_that_send_nothing(self):
        store = self.start_fake()
        for args, status, out, err in [([], 0, HELP, b"")] + NO_DAEMON_NEEDED:
            with self.subTest(args=args):
                r = self.rook(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))
        # Only the bare "rook" connects: a script can run it to check the daemon is up.
        self.assertTrue(store.wait_for_connections(1))
        self.assertEqual(store.connections, 1)
        self.assertEqual(store.frames, [])

    def test_daemon_down(self):
        self.sock = os.path.join(temp_dir(self), "nobody")
        for args in ([], ["get", "k"]):
            r = self.rook(*args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr, b"connect to larkd error: No such file or directory\n")
        for args, status, out, err in NO_DAEMON_NEEDED:
            with self.subTest(args=args):
                r = self.rook(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))


class Printing(FakeDaemonCase):
    def test_value_replies(self):
        cases = [
            (b"v k hello\n", b"hello\n"),
            (b"v k a b", b"a b\n"),
            (b"x k none\n", b"\n"),
            (b"x k none", b"none\n"),
            (b"x k \n", b"\n"),
            (b"xk\n", b"\n"),
            (b"x k\n", b"\n"),
            (b"", b"\n"),
        ]
        for payload, expected in cases:
            for word in ("get", "inc", "desc"):
                with self.subTest(payload=payload, word=word):
                    self.start_fake(lambda p, payload=payload: frame(payload))
                    arg = "k" if word == "get" else "k=1"
                    r = self.rook(word, arg)
                    self.assertEqual((r.returncode, r.stdout), (0, expected))

    def test_list_and_export(self):
        self.start_fake(by_word({b"list": LIST_AB}))
        r = self.rook("list", "p")
        self.assertEqual((r.returncode, r.stdout), (0, b"a=1\nb=2 x\n"))
        r = self.rook("export", "p")
        self.assertEqual((r.returncode, r.stdout), (0, b'export a="1";export b="2 x";'))
        r = self.rook("listall")
        self.assertEqual((r.returncode, r.stdout), (0, b"a=1\nb=2 x\n"))

    def test_version_printed_unchanged(self):
        for payload, expected in ((b"v 2.1\n", b"v 2.1\n"), (b"v 2.1", b"v 2.1\n")):
            self.start_fake(lambda p, payload=payload: frame(payload))
            self.assertEqual(self.rook("version").stdout, expected)

    def test_entries_holding_the_end_marker_are_listed(self):
        entries = [frame("list a 1\n"), frame("list b x__end__y\n"), frame("list k__end__ 2\n")]
        cases = [
            ("end frame", [frame("list __end__\n")]),
            ("key is the marker", [frame("list __end__ 9\n"), frame("list z 1\n")]),
            ("value is the marker", [frame("list z __end__\n"), frame("list y 1\n")]),
            ("no entry shape", [frame("list x__end__\n"), frame("list y 1\n")]),
        ]
        for name, tail in cases:
            with self.subTest(name):
                self.start_fake(by_word({b"list": entries + tail}))
                for cmd in ("list", "listall"):
                    r = self.rook(*([cmd, "p"] if cmd == "list" else [cmd]))
                    self.assertEqual((r.returncode, r.stdout), (0, b"a=1\nb=x__end__y\nk__end__=2\n"), cmd)
                r = self.rook("export", "p")
                self.assertEqual(r.stdout, b'export a="1";export b="x__end__y";export k__end__="2";')

    def test_broken_stream_keeps_what_was_printed(self):
        self.start_fake(by_word({b"list": [frame("list a 1\n"), b"magicv2 0000003 xx\n"]}))
        r = self.rook("list", "p")
        self.assertEqual((r.returncode, r.stdout), (0, b"a=1\n"))
        self.start_fake(by_word({b"list": [frame("list a 1\n"), CLOSE]}))
        r = self.rook("export", "p")
        self.assertEqual((r.returncode, r.stdout), (0, b'export a="1";'))

    def test_export_quotes_what_the_shell_would_expand(self):
        values = ['$(touch pwned)', '`touch pwned`', 'say "hi"', 'back\\slash', '$HOME', 'a\nb', "it's"]
        entries = [frame("list v%d %s\n" % (i, v)) for i, v in enumerate(values)]
        self.start_fake(by_word({b"list": entries + [frame("list __end__\n")]}))
        r = self.rook("export", "v")
        self.assertEqual(r.stdout.split(b";")[0], b'export v0="\\$(touch pwned)"')
        work = temp_dir(self)
        script = 'eval "$(%s export v)"; for n in %s; do eval "printf \'%%s|\' \\"\\$v$n\\""; done' % (
            ROOK, " ".join(str(i) for i in range(len(values))))
        out = subprocess.run(["sh", "-c", script], cwd=work, env={"LARKD_SOCKET": self.sock},
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout.decode(), "".join(v + "|" for v in values))
        self.assertFalse(os.path.exists(os.path.join(work, "pwned")))

    def test_export_skips_keys_that_are_not_shell_names(self):
        keys = ["ok_1", "1st", "a-b", "x;touch", "_u", "Z9"]
        entries = [frame("list %s v\n" % k) for k in keys]
        self.start_fake(by_word({b"list": entries + [frame("list __end__\n")]}))
        r = self.rook("export", "p")
        self.assertEqual(r.stdout, b'export ok_1="v";export _u="v";export Z9="v";')
        for k in ("1st", "a-b", "x;touch"):
            self.assertIn(k.encode(), r.stderr)
        self.assertEqual(r.returncode, 0)


class BrokenReplies(FakeDaemonCase):
    def test_unreadable_value_reply_fails_get_and_desc_only(self):
        cases = [
            ("bad magic", b"magicv2 0000005 v k 1"),
            ("letter in length", b"magicv1 00x0005 v k 1"),
            ("negative length", b"magicv1 -000001 v k 1"),
            ("empty length", b"magicv1          v k 1"),
            ("closed", CLOSE),
            ("closed mid-payload", [b"magicv1 0000009 v k", CLOSE]),
        ]
        for name, reply in cases:
            for args, status in ((["get", "k"], 1), (["desc", "k=1"], 1), (["inc", "k=1"], 0)):
                with self.subTest(reply=name, args=args):
                    self.start_fake(lambda p, reply=reply: reply)
                    r = self.rook(*args)
                    self.assertEqual((r.returncode, r.stdout), (status, b""))

    def test_silent_daemon(self):
        # Each costs the 2-second receive time-out: the two wait at once.
        self.start_fake(lambda p: SILENT)
        with ThreadPoolExecutor(max_workers=2) as pool:
            desc, inc = pool.map(lambda args: self.rook(*args), [("desc", "n=1"), ("inc", "n=1")])
        self.assertEqual(desc.returncode, 1)
        self.assertEqual(inc.returncode, 0)

    def test_reply_in_pieces_and_larger_than_socket_buffer(self):
        big = b"x" * (3 << 20)
        reply = frame(b"v k " + big + b"\n")
        pieces = [reply[:5], reply[5:16], reply[16:1000], reply[1000:]]
        self.start_fake(lambda p: Pieces(pieces, gap=0.1))
        r = self.rook("get", "k")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, big + b"\n")


class Import(FakeDaemonCase):
    def write(self, data):
        path = os.path.join(temp_dir(self), "in.txt")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_lines_are_trimmed_and_filtered(self):
        store = self.start_fake()
        path = self.write(b"# c\n\n  x=1  \r\ny\nk==v\n\tt=2\n \n\n lead=a b \t\nlast=no newline")
        r = self.rook("import", path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(store.payloads(), [b"set x 1\n", b"set k =v\n", b"set \tt 2\n",
                                            b"set lead a b \t\n", b"set last no newline\n"])

    def test_missing_file(self):
        self.start_fake()
        r = self.rook("import", "nofile")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b"file not found:nofile\n"))

    def test_line_too_large_for_a_frame_is_skipped(self):
        store = self.start_fake()
        path = self.write(b"a=1\nbig=" + b"v" * 9999999 + b"\nb=2\n")
        r = self.rook("import", path)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"line 2", r.stderr)
        self.assertEqual(store.payloads(), [b"set a 1\n", b"set b 2\n"])

    def test_daemon_closing_mid_import_ends_it_by_sigpipe(self):
        store = self.start_fake(lambda p: CLOSE)
        r = self.rook("import", self.write(b"a=1\nb=2\n"))
        self.assertEqual(r.returncode, -signal.SIGPIPE)
        self.assertEqual(store.payloads(), [b"set a 1\n"])


class Save(FakeDaemonCase):
    def test_matching_entries_in_environment_order(self):
        store = self.start_fake()
        env = {"PB": "x y", "Q": "2", "PA": "1", "QP": "z", "P": ""}
        r = self.rook("save", "P", env=env)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(store.wait_for_frames(3))
        self.assertEqual(store.payloads(), [b"set PB x y\n", b"set PA 1\n", b"set P \n"])

    def test_prefix_is_matched_against_the_whole_entry(self):
        store = self.start_fake()
        r = self.rook("save", "A=x", env={"A": "xy", "AB": "x", "B": "A=x"})
        self.assertEqual(r.returncode, 0)
        self.assertTrue(store.wait_for_frames(1))
        self.assertEqual(store.payloads(), [b"set A xy\n"])

    def test_entries_without_equals_are_skipped(self):
        store = self.start_fake()
        # execve with a hand-made environment: entries without "=" cannot be
        # passed through os.environ.
        code = ("import ctypes, sys\n"
                "libc = ctypes.CDLL(None)\n"
                "def arr(items):\n"
                "    a = (ctypes.c_char_p * (len(items) + 1))(*items)\n"
                "    a[len(items)] = None\n"
                "    return a\n"
                "argv = [sys.argv[1].encode(), b'save', b'K']\n"
                "envp = [b'LARKD_SOCKET=' + sys.argv[2].encode(), b'KEY', b'K=v=w', b'KX=1']\n"
                "libc.execve(argv[0], arr(argv), arr(envp))\n")
        r = subprocess.run([sys.executable, "-c", code, ROOK, self.sock], capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(store.wait_for_frames(2))
        self.assertEqual(store.payloads(), [b"set K v=w\n", b"set KX 1\n"])


if __name__ == "__main__":
    unittest.main()
