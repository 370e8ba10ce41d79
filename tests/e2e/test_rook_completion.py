"""The bash completion of rook (examples/completion/rook.bash): command
words and options, keys from the daemon, files and environment names."""

import os
import subprocess
import unittest

from support.fake_store import FakeStore, by_word, frame
from support.proc import ROOK, temp_dir

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "completion", "rook.bash")

LISTING = [frame("list wifi.chan 6\n"), frame("list wifi.ssid a b\n"), frame("list __end__\n")]


class Completion(unittest.TestCase):
    def complete(self, sock, words, cwd):
        """The completions bash offers for the last word of words."""
        quoted = " ".join("'%s'" % w for w in [ROOK] + words)
        script = ('source "%s"\nCOMP_WORDS=(%s)\nCOMP_CWORD=$((${#COMP_WORDS[@]}-1))\n_rook\n'
                  'printf "%%s\\n" "${COMPREPLY[@]}"\n' % (SCRIPT, quoted))
        r = subprocess.run(["bash", "-c", script], capture_output=True, cwd=cwd, timeout=20,
                           env={"LARKD_SOCKET": sock, "PATH": os.environ.get("PATH", ""), "ROOK_TEST_VAR": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(r.stdout.decode().split())

    def test_completions(self):
        d = temp_dir(self)
        open(os.path.join(d, "defaults.txt"), "w").close()
        sock = os.path.join(d, "s")
        cases = [
            ([""], sorted("-e -q --json set get list listall version remove export import save inc desc "
                          "watch wait help --version".split())),
            (["-e", "--js"], ["--json"]),
            (["-e", "-q", "lis"], ["list", "listall"]),
            (["get", "wi"], ["wifi.chan", "wifi.ssid"]),
            (["-e", "set", "wifi.c"], ["wifi.chan="]),
            (["set", "k", ""], ["-"]),
            (["set", "k=v", ""], []),
            (["import", "--"], ["--atomic", "--check"]),
            (["import", "--atomic", "def"], ["defaults.txt"]),
            (["save", "ROOK_TEST"], ["ROOK_TEST_VAR"]),
            (["wa"], ["wait", "watch"]),
            (["watch", "wifi."], ["wifi.chan", "wifi.ssid"]),
            (["-e", "wait", "wifi.s"], ["wifi.ssid"]),
            (["wait", "wifi.ssid=x", "--"], ["--interval", "--timeout"]),
            (["watch", "wifi.", ""], ["--interval"]),
            (["wait", "k", "--timeout", ""], []),
        ]
        with FakeStore(by_word({b"list": LISTING})).start(sock):
            for words, expected in cases:
                with self.subTest(words=words):
                    self.assertEqual(self.complete(sock, words, d), expected)
        # With the daemon gone, keys complete to nothing and nothing is printed.
        self.assertEqual(self.complete(sock, ["get", "wi"], d), [])


if __name__ == "__main__":
    unittest.main()
