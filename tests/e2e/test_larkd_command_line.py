"""larkd's command line: help and version answer on standard output with
status 0; a wrong command line is refused with the usage on standard error."""

import os
import subprocess
import unittest

from support.proc import LARKD, WAIT_S


class LarkdCommandLineTest(unittest.TestCase):
    def run_larkd(self, *args):
        return subprocess.run([LARKD, *args], capture_output=True, timeout=WAIT_S, env={})

    def test_answers_and_refusals(self):
        version = f"larkd {os.environ['PROJECT_VERSION']}\n"
        cases = [
            # name, arguments, status, standard output (a prefix), standard
            # error (every piece in it; getopt names the program by its path)
            ("help", ["--help"], 0, "usage: larkd [-s SOCKET]", ""),
            ("-h", ["-h"], 0, "usage: larkd [-s SOCKET]", ""),
            ("version", ["--version"], 0, version, ""),
            ("unknown option", ["-x"], 1, "", ["invalid option -- 'x'\n", "usage: larkd"]),
            ("unknown long option", ["--verbose"], 1, "", ["unrecognized option '--verbose'\n", "usage: larkd"]),
            ("stray word", ["extra"], 1, "", ["usage: larkd"]),
        ]
        for name, args, status, out, err in cases:
            with self.subTest(name):
                r = self.run_larkd(*args)
                self.assertEqual(r.returncode, status)
                self.assertTrue(r.stdout.decode().startswith(out), r.stdout)
                if out == version:
                    self.assertEqual(r.stdout.decode(), version)
                for piece in err:
                    self.assertIn(piece, r.stderr.decode())
                if not err:
                    self.assertEqual(r.stderr, b"")

    def test_help_names_the_manual_and_every_option(self):
        text = self.run_larkd("--help").stdout.decode()
        for word in ("-s SOCKET", "-f DATAFILE", "-d ", "--help", "--version", "larkd(8)"):
            self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main()
