"""rook for scripts against a scripted fake daemon: every command under every
kind of reply, without options (as rook always behaved) and in strict mode
(exit status and one message line per failure), with -q, --json, and
set KEY - from standard input."""

import os
import unittest
from concurrent.futures import ThreadPoolExecutor

from support.fake_store import CLOSE, FakeStore, by_word, frame
from support.proc import run_rook, temp_dir

DOWN = b"connect to larkd error: No such file or directory\n"
SILENT_FOR = b"no answer from the store within 2 s"
MALFORMED = b"malformed answer from the store"
UNREACHABLE = b"store unreachable: No such file or directory"

LIST_AB = [frame("list a 1\n"), frame("list b 2 x\n"), frame("list __end__\n")]
BAD_MAGIC = b"magicv2 0000003 ok\n"

# What the fake daemon answers in each scenario, by request word. "down" has
# no daemon at all; "silent" answers nothing.
SCENARIOS = {
    "ok": by_word({
        b"set": frame("ok\n"), b"remove": frame("ok\n"), b"get": frame("val k v 1\n"),
        b"inc": frame("val k 5\n"), b"desc": frame("val k 5\n"), b"list": LIST_AB,
        b"version": frame("fake 1\n"),
    }),
    "missing": by_word({
        b"set": frame("ok\n"), b"remove": frame("ok\n"), b"get": frame("val k none\n"),
        b"inc": frame("val k none\n"), b"desc": frame("val k none\n"), b"list": frame("list __end__\n"),
        b"version": frame("fake 1\n"),
    }),
    # larkd's refusals: "err not saved" to a change it could not keep,
    # "err KEY none" to inc and desc; other words get an error answer too.
    "refused": by_word({
        b"set": frame("err not saved\n"), b"remove": frame("err not saved\n"), b"get": frame("err k none\n"),
        b"inc": frame("err k none\n"), b"desc": frame("err k none\n"),
        b"list": [frame("err not allowed\n"), frame("list __end__\n")],
        b"version": frame("err unknown request\n"),
    }),
    "silent": lambda payload: None,
    "malformed": lambda payload: BAD_MAGIC,
}


def msg(what, cause):
    return b"rook: " + what + b": " + cause + b"\n"


def refused(what, text):
    return msg(what, b"refused by the store: " + text)


# command -> (arguments, {scenario: (default, strict)}), each expectation
# (exit status, standard output, standard error). IMPORT stands for the
# import file's path, whose lines are a=1 and b=2; save runs with PA=1 in
# its environment; "set k -" reads v and a line feed from standard input.
OK0 = (0, b"", b"")
TABLE = {
    "get": (["get", "k"], {
        "ok": ((0, b"v 1\n", b""), (0, b"v 1\n", b"")),
        "missing": ((0, b"\n", b""), (2, b"", msg(b"get k", b"key missing"))),
        "refused": ((0, b"\n", b""), (3, b"", refused(b"get k", b"err k none"))),
        "silent": ((1, b"", b""), (4, b"", msg(b"get k", SILENT_FOR))),
        "malformed": ((1, b"", b""), (4, b"", msg(b"get k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"get k", UNREACHABLE))),
    }),
    "inc": (["inc", "k=1"], {
        "ok": ((0, b"5\n", b""), (0, b"5\n", b"")),
        "missing": ((0, b"\n", b""), (2, b"", msg(b"inc k", b"key missing"))),
        "refused": ((0, b"\n", b""), (3, b"", refused(b"inc k", b"err k none"))),
        "silent": (OK0, (4, b"", msg(b"inc k", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"inc k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"inc k", UNREACHABLE))),
    }),
    "desc": (["desc", "k=1"], {
        "ok": ((0, b"5\n", b""), (0, b"5\n", b"")),
        "missing": ((0, b"\n", b""), (2, b"", msg(b"desc k", b"key missing"))),
        "refused": ((0, b"\n", b""), (3, b"", refused(b"desc k", b"err k none"))),
        "silent": ((1, b"", b""), (4, b"", msg(b"desc k", SILENT_FOR))),
        "malformed": ((1, b"", b""), (4, b"", msg(b"desc k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"desc k", UNREACHABLE))),
    }),
    "set": (["set", "k=v"], {
        "ok": (OK0, OK0),
        "missing": (OK0, OK0),
        "refused": (OK0, (3, b"", refused(b"set k", b"err not saved"))),
        "silent": (OK0, (4, b"", msg(b"set k", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"set k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"set k", UNREACHABLE))),
    }),
    "set stdin": (["set", "k", "-"], {
        "ok": (OK0, OK0),
        "missing": (OK0, OK0),
        "refused": (OK0, (3, b"", refused(b"set k", b"err not saved"))),
        "silent": (OK0, (4, b"", msg(b"set k", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"set k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"set k", UNREACHABLE))),
    }),
    "remove": (["remove", "k"], {
        "ok": (OK0, OK0),
        "missing": (OK0, OK0),
        "refused": (OK0, (3, b"", refused(b"remove k", b"err not saved"))),
        "silent": (OK0, (4, b"", msg(b"remove k", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"remove k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"remove k", UNREACHABLE))),
    }),
    "list": (["list", "p"], {
        "ok": ((0, b"a=1\nb=2 x\n", b""), (0, b"a=1\nb=2 x\n", b"")),
        # An empty listing is an answer, not a missing key.
        "missing": (OK0, OK0),
        # Without strict mode an error answer reads as an entry.
        "refused": ((0, b"not=allowed\n", b""), (3, b"", refused(b"list p", b"err not allowed"))),
        "silent": (OK0, (4, b"", msg(b"list p", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"list p", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"list p", UNREACHABLE))),
    }),
    "listall": (["listall"], {
        "ok": ((0, b"a=1\nb=2 x\n", b""), (0, b"a=1\nb=2 x\n", b"")),
        "missing": (OK0, OK0),
        "refused": ((0, b"not=allowed\n", b""), (3, b"", refused(b"listall", b"err not allowed"))),
        "silent": (OK0, (4, b"", msg(b"listall", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"listall", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"listall", UNREACHABLE))),
    }),
    "export": (["export", "p"], {
        "ok": ((0, b'export a="1";export b="2 x";', b""), (0, b'export a="1";export b="2 x";', b"")),
        "missing": (OK0, OK0),
        # The key of a prefix list starts at the sixth byte: "ot".
        "refused": ((0, b'export ot="allowed";', b""), (3, b"", refused(b"export p", b"err not allowed"))),
        "silent": (OK0, (4, b"", msg(b"export p", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"export p", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"export p", UNREACHABLE))),
    }),
    "version": (["version"], {
        "ok": ((0, b"fake 1\n", b""), (0, b"fake 1\n", b"")),
        "missing": ((0, b"fake 1\n", b""), (0, b"fake 1\n", b"")),
        "refused": ((0, b"err unknown request\n", b""), (3, b"", refused(b"version", b"err unknown request"))),
        "silent": (OK0, (4, b"", msg(b"version", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"version", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"version", UNREACHABLE))),
    }),
    "import": (["import", "IMPORT"], {
        "ok": (OK0, OK0),
        "missing": (OK0, OK0),
        # Strict mode names each refused line and goes on.
        "refused": (OK0, (3, b"", refused(b"IMPORT:1 a", b"err not saved") + refused(b"IMPORT:2 b", b"err not saved"))),
        # A silent or broken store ends a strict import at once.
        "silent": (OK0, (4, b"", msg(b"IMPORT:1 a", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"IMPORT:1 a", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"import IMPORT", UNREACHABLE))),
    }),
    "save": (["save", "P"], {
        "ok": (OK0, OK0),
        "missing": (OK0, OK0),
        "refused": (OK0, (3, b"", refused(b"save PA", b"err not saved"))),
        "silent": (OK0, (4, b"", msg(b"save PA", SILENT_FOR))),
        "malformed": (OK0, (4, b"", msg(b"save PA", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"save P", UNREACHABLE))),
    }),
    "json get": (["--json", "get", "k"], {
        "ok": ((0, b'"v 1"\n', b""), (0, b'"v 1"\n', b"")),
        "missing": ((0, b"null\n", b""), (2, b"null\n", msg(b"get k", b"key missing"))),
        "refused": ((0, b"null\n", b""), (3, b"", refused(b"get k", b"err k none"))),
        "silent": ((1, b"", b""), (4, b"", msg(b"get k", SILENT_FOR))),
        "malformed": ((1, b"", b""), (4, b"", msg(b"get k", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"get k", UNREACHABLE))),
    }),
    # A listing is always one whole object, even when the stream broke off;
    # the status tells a strict caller whether it is complete.
    "json list": (["--json", "list", "p"], {
        "ok": ((0, b'{"a":"1","b":"2 x"}\n', b""), (0, b'{"a":"1","b":"2 x"}\n', b"")),
        "missing": ((0, b"{}\n", b""), (0, b"{}\n", b"")),
        "refused": ((0, b'{"not":"allowed"}\n', b""), (3, b"{}\n", refused(b"list p", b"err not allowed"))),
        "silent": ((0, b"{}\n", b""), (4, b"{}\n", msg(b"list p", SILENT_FOR))),
        "malformed": ((0, b"{}\n", b""), (4, b"{}\n", msg(b"list p", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"list p", UNREACHABLE))),
    }),
    "json listall": (["--json", "listall"], {
        "ok": ((0, b'{"a":"1","b":"2 x"}\n', b""), (0, b'{"a":"1","b":"2 x"}\n', b"")),
        "missing": ((0, b"{}\n", b""), (0, b"{}\n", b"")),
        "refused": ((0, b'{"not":"allowed"}\n', b""), (3, b"{}\n", refused(b"listall", b"err not allowed"))),
        "silent": ((0, b"{}\n", b""), (4, b"{}\n", msg(b"listall", SILENT_FOR))),
        "malformed": ((0, b"{}\n", b""), (4, b"{}\n", msg(b"listall", MALFORMED))),
        "down": ((1, b"", DOWN), (4, b"", msg(b"listall", UNREACHABLE))),
    }),
}

# What reaches the daemon does not depend on the mode.
SENT = {
    "get": [b"get k\n"], "inc": [b"inc k 1\n"], "desc": [b"desc k 1\n"], "set": [b"set k v\n"],
    "set stdin": [b"set k v\n\n"], "remove": [b"remove k\n"], "list": [b"list p\n"],
    "listall": [b"list __all__\n"], "export": [b"list p\n"], "version": [b"version __curr__\n"],
    "import": [b"set a 1\n", b"set b 2\n"], "save": [b"set PA 1\n"], "json get": [b"get k\n"],
    "json list": [b"list p\n"], "json listall": [b"list __all__\n"],
}


class Cell:
    """One run of the table: a command under a scenario in one mode."""

    def __init__(self, command, scenario, strict, options=()):
        self.command, self.scenario, self.strict, self.options = command, scenario, strict, list(options)

    def name(self):
        return "%s / %s / %s%s" % (self.command, self.scenario, "strict" if self.strict else "default",
                                   " " + " ".join(self.options) if self.options else "")

    def run(self, test):
        d = temp_dir(test)
        sock = os.path.join(d, "s")
        store = None
        if self.scenario != "down":
            store = FakeStore(SCENARIOS[self.scenario]).start(sock)
        path = os.path.join(d, "in.txt")
        with open(path, "wb") as f:
            f.write(b"a=1\nb=2\n")
        args, _ = TABLE[self.command]
        args = [path if a == "IMPORT" else a for a in args]
        front = (["-e"] if self.strict else []) + self.options
        env = {"PA": "1"} if self.command == "save" else {}
        try:
            r = run_rook(front + args, sock, env=env, input=b"v\n")
            if store and self.scenario in ("ok", "missing"):
                # Writes that read no reply may still be on their way.
                store.wait_for_frames(len(SENT[self.command]))
            frames = store.payloads() if store else []
        finally:
            if store:
                store.stop()
        return r, path, frames


def expected(cell, path):
    _, cases = TABLE[cell.command]
    status, out, err = cases[cell.scenario][1 if cell.strict else 0]
    return status, out, err.replace(b"IMPORT", path.encode())


def run_cells(test, cells):
    """(cell, outcome) of each cell, in order.  The cells against a silent
    daemon spend rook's receive time-out waiting, not working: they wait
    all at once, before the others run (so the others' replies are not
    slowed by their start-up)."""
    silent = [c for c in cells if c.scenario == "silent"]
    done = {}
    if silent:
        with ThreadPoolExecutor(max_workers=len(silent)) as pool:
            done.update(zip(map(id, silent), pool.map(lambda c: c.run(test), silent)))
    rest = [c for c in cells if c.scenario != "silent"]
    with ThreadPoolExecutor(max_workers=8) as pool:
        done.update(zip(map(id, rest), pool.map(lambda c: c.run(test), rest)))
    return [(c, done[id(c)]) for c in cells]


class Table(unittest.TestCase):
    def check(self, cells, transform=lambda cell, exp: exp):
        for cell, (r, path, frames) in run_cells(self, cells):
            with self.subTest(cell.name()):
                self.assertEqual((r.returncode, r.stdout, r.stderr), transform(cell, expected(cell, path)))
                if cell.scenario in ("ok", "missing"):
                    self.assertEqual(frames, SENT[cell.command])

    def test_default_and_strict(self):
        self.check([Cell(c, s, strict) for c in TABLE for s in SCENARIOS.keys() | {"down"}
                    for strict in (False, True)])

    def test_quiet_keeps_status_and_output(self):
        # Quick scenarios only: -q changes nothing but standard error.
        cells = [Cell(c, s, strict, ["-q"]) for c in TABLE for s in ("ok", "refused", "malformed", "down")
                 for strict in (False, True)]
        self.check(cells, lambda cell, exp: (exp[0], exp[1], b""))

    def test_environment_turns_strict_mode_on(self):
        d = temp_dir(self)
        sock = os.path.join(d, "s")
        with FakeStore(SCENARIOS["missing"]).start(sock):
            for value, status in (("1", 2), ("yes", 2), ("0", 0), ("", 0)):
                with self.subTest(ROOK_STRICT=value):
                    r = run_rook(["get", "k"], sock, env={"ROOK_STRICT": value})
                    self.assertEqual(r.returncode, status)
                    self.assertEqual(r.stdout, b"" if status else b"\n")


class Usage(unittest.TestCase):
    def test_strict_usage_errors_are_one_line_without_the_help_text(self):
        cases = [
            (["update", "k"], b"unknown command: update\n"),
            (["get"], b"missing argument: get\n"),
            (["set", "k"], b"argument is not key=value: set k\n"),
            (["set", "a b", "-"], b"not a store key: a b\n"),
            (["--json", "remove", "k"], b"--json is for get, list, listall and watch only: remove\n"),
            # Options stand before the command word only: after it, -q is a word.
            (["get", "-q", "-e"], None),
        ]
        sock = os.path.join(temp_dir(self), "s")
        with FakeStore(SCENARIOS["missing"]).start(sock) as store:
            for args, err in cases:
                with self.subTest(args=args):
                    r = run_rook(["-e"] + args, sock)
                    if err is None:
                        self.assertEqual((r.returncode, r.stderr), (2, b"rook: get -q: key missing\n"))
                        continue
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", err))
                    r = run_rook(["-q", "-e"] + args, sock)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
            self.assertEqual(store.payloads(), [b"get -q\n"])


class ReplyForms(unittest.TestCase):
    """Payloads a value reply or a listing must not have: strict mode says so
    (status 4), without it they read as the printers always read them."""

    def test_malformed_payloads(self):
        cases = [
            # (request word, reply, arguments, default expectation, strict status)
            (b"get", [frame("val k\n")], ["get", "k"], (0, b"\n"), 4),
            (b"get", [frame("\n")], ["get", "k"], (0, b"\n"), 4),
            (b"inc", [frame("valk\n")], ["inc", "k=1"], (0, b"\n"), 4),
            (b"list", [frame("list a\n"), frame("list __end__\n")], ["list", "p"], (0, b"a\n"), 4),
            (b"list", [frame("lonely\n"), frame("list __end__\n")], ["list", "p"], (0, b""), 4),
            (b"list", [frame("list\n"), frame("list __end__\n")], ["export", "p"], (0, b""), 4),
            (b"list", [frame("list a 1\n"), CLOSE], ["list", "p"], (0, b"a=1\n"), 4),
        ]
        for word, reply, args, default, strict_status in cases:
            with self.subTest(args=args, reply=reply):
                sock = os.path.join(temp_dir(self), "s")
                with FakeStore(by_word({word: reply})).start(sock):
                    r = run_rook(args, sock)
                    self.assertEqual((r.returncode, r.stdout), default)
                    r = run_rook(["-e"] + args, sock)
                    self.assertEqual(r.returncode, strict_status)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith(b"rook: " + args[0].encode()), r.stderr)

    def test_a_stored_none_reads_as_missing(self):
        # The value reply cannot tell the value "none" from no value: rook(1) says so.
        sock = os.path.join(temp_dir(self), "s")
        with FakeStore(by_word({b"get": frame("val k none\n")})).start(sock):
            self.assertEqual(run_rook(["-e", "get", "k"], sock).returncode, 2)
        with FakeStore(by_word({b"get": frame("val k none")})).start(sock):
            r = run_rook(["-e", "get", "k"], sock)
            self.assertEqual((r.returncode, r.stdout), (0, b"none\n"))

    def test_strict_write_to_a_closed_connection_is_a_status(self):
        # Without strict mode the write ends rook by SIGPIPE (the old contract).
        sock = os.path.join(temp_dir(self), "s")
        path = os.path.join(temp_dir(self), "in.txt")
        with open(path, "w") as f:
            f.write("a=1\nb=2\nc=3\n")
        with FakeStore(lambda p: CLOSE).start(sock):
            r = run_rook(["-e", "import", path], sock)
        self.assertEqual(r.returncode, 4)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
