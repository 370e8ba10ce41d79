"""webkvd start-up in the foreground: options, start-up lines, log levels,
set-up failures and their causes."""

import errno
import os
import re
import unittest

from support.webkvd_process import (Sandbox, Webkvd, busy_port, free_port,
                                    http_get, wait_for_port)

USAGE = ("Usage: {0} [-p http_port] [-s https_port] [-l log] [-r reverse_host][-c cert] [-w www_root]\n"
         "Example: ./bin/webkvd -p 8000 -s 8443 -r 10.1.1.1:80 -c ../tests/ssl.pem -w ../tests/web_root\n")
NO_LISTENER = "{0}: nothing to serve: give -p, -s or both (--help lists every option)\n"
PROGRAM = os.environ.get("WEBKVD", "webkvd")
REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "REFERENCE.md")
MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "webkvd.8")


def documented_variables():
    """The variable names of the reference's Environment table."""
    with open(REFERENCE) as f:
        text = f.read()
    table = text.split("## Environment", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([A-Z_]+)` \|", table, re.M)


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.box.cleanup()

    def start(self, *args, env=None):
        p = Webkvd(list(args), env if env is not None else self.box.env)
        self.procs.append(p)
        return p

    def test_startup_lines_come_flushed_and_in_order(self):
        port = free_port()
        p = self.start("-p", f"127.0.0.1:{port}", "-w", self.box.www)
        self.assertEqual(p.read_lines(3), [
            f"Http on addr 127.0.0.1:{port}\n",
            f"root={self.box.www}\n",
            f"upload={self.box.upload[:-1]}\n",
        ])
        self.assertTrue(wait_for_port(port))
        self.assertTrue(http_get(port, "/").startswith(b"HTTP/1.1 "))

    def test_upload_line_shows_the_directory_without_final_slash(self):
        cases = [
            ("unset", None, "/tmp/upload"),
            ("with slash", self.box.path("up") + "/", self.box.path("up")),
            ("without slash", self.box.path("up2"), self.box.path("up2")),
        ]
        for name, value, shown in cases:
            with self.subTest(name):
                env = dict(self.box.env)
                env.pop("WEBKVD_UPLOAD_DIR")
                if value is not None:
                    env["WEBKVD_UPLOAD_DIR"] = value
                p = self.start("-l", "3", "-p", f"127.0.0.1:{free_port()}", "-w", self.box.www, env=env)
                self.assertEqual(p.read_lines(3)[1:], [f"root={self.box.www}\n", f"upload={shown}\n"])

    def test_command_lines_that_answer_without_serving(self):
        """Exit status, standard output and standard error of command lines
        that end at once: no listener to open, usage, help, version."""
        port = str(free_port())
        usage = USAGE.format(PROGRAM)
        refused = usage + NO_LISTENER.format(PROGRAM)
        version = f"webkvd {os.environ['PROJECT_VERSION']}\n"
        cases = [
            # name, arguments, status, standard output, standard error (a
            # callable checks text that getopt adds before it)
            ("no options", [], 1, "", refused),
            ("web root only", ["-w", self.box.www], 1, "", refused),
            ("daemon without a listener", ["-d", "-l", "0"], 1, "", refused),
            ("unknown option before -p", ["-x", "-p", port], 1, "",
             lambda err: "invalid option" in err and err.endswith(refused)),
            ("-h as the last word", ["-w", self.box.www, "-h"], 1, "",
             lambda err: "requires an argument" in err and err.endswith(refused)),
            ("-h with a value", ["-h", "x", "-p", port], 1, "", usage),
            ("help", ["--help"], 0, lambda out: out.startswith(f"Usage: {PROGRAM} [options]\n"), ""),
            ("help after a listener", ["-p", port, "--help"], 0,
             lambda out: "--version" in out, ""),
            ("version", ["--version"], 0, version, ""),
        ]
        for name, args, status, out, err in cases:
            with self.subTest(name):
                p = self.start(*args)
                self.assertEqual(p.wait(), status)
                got_out, got_err = p.rest_of_output(), p.stderr.decode()
                if callable(out):
                    self.assertTrue(out(got_out), got_out)
                else:
                    self.assertEqual(got_out, out)
                if callable(err):
                    self.assertTrue(err(got_err), got_err)
                else:
                    self.assertEqual(got_err, err)

    def test_help_names_every_option_and_variable(self):
        p = self.start("--help")
        self.assertEqual(p.wait(), 0)
        text = p.rest_of_output()
        for word in ("-p, --http_port", "-s, --https_port", "-c, --cert", "-r, --reverse", "-w, --www",
                     "-l, --log", "-d ", "-h X", "--help", "--version", "webkvd(8)"):
            self.assertIn(word, text)
        variables = documented_variables()
        self.assertIn("WEBKVD_ACCESS_LOG", variables)
        with open(MANUAL) as f:
            manual = f.read().replace("\\", "")
        for name in variables:
            self.assertIn(name, text)
            self.assertIn(name, manual)

    def test_listening_address_forms(self):
        for form in ("{port}", "127.0.0.1:{port}", "tcp://127.0.0.1:{port}"):
            with self.subTest(form):
                port = free_port()
                address = form.format(port=port)
                p = self.start("-p", address, "-w", self.box.www)
                self.assertEqual(p.read_lines(1), [f"Http on addr {address}\n"])
                self.assertTrue(wait_for_port(port))
                p.stop()

    def test_unknown_option_stops_parsing_and_startup_goes_on(self):
        port = free_port()
        p = self.start("-p", f"127.0.0.1:{port}", "-x", "-w", self.box.www)
        # The -w after the unknown option is not read: the default root.
        self.assertEqual(p.read_lines(2), [f"Http on addr 127.0.0.1:{port}\n", "root=/quillmere/webs/\n"])
        self.assertIsNone(p.proc.poll())
        p.stop()
        self.assertIn(b"invalid option", p.stderr)

    def test_usage_text(self):
        p = self.start("-h", "x", "-p", str(free_port()))
        self.assertEqual(p.wait(), 1)
        self.assertEqual(p.stderr.decode(), USAGE.format(os.environ.get("WEBKVD", "webkvd")))
        self.assertEqual(p.rest_of_output(), "")

    def test_h_without_value_is_only_a_complaint(self):
        port = free_port()
        p = self.start("-p", f"127.0.0.1:{port}", "-w", self.box.www, "-h")
        self.assertEqual(p.read_lines(2), [f"Http on addr 127.0.0.1:{port}\n", f"root={self.box.www}\n"])
        p.stop()
        self.assertIn(b"requires an argument", p.stderr)
        self.assertNotIn(b"Usage:", p.stderr)

    def test_setup_failures_name_their_cause(self):
        """Each set-up failure: its line, then the cause, then exit status 1."""
        sock, port = busy_port()
        self.addCleanup(sock.close)
        missing = self.box.path("missing.pem")
        no_dir = self.box.path("no/such/dir/access.log")
        cases = [
            ("busy address", ["-p", f"127.0.0.1:{port}"], {},
             f"mg_bind(127.0.0.1:{port}) failed\n", f"cause: {os.strerror(errno.EADDRINUSE)}\n"),
            ("busy HTTPS address", ["-s", f"127.0.0.1:{port}", "-c", missing], {},
             f"mg_bind(127.0.0.1:{port}) failed\n", f"cause: {os.strerror(errno.EADDRINUSE)}\n"),
            ("not an address", ["-p", "port80"], {},
             "mg_bind(port80) failed\n", "cause: not a listening address (port, host:port or tcp://host:port)\n"),
            ("missing certificate", ["-s", f"127.0.0.1:{free_port()}", "-c", missing], {},
             "Error loading SSL cert: Invalid SSL cert\n", f"cause: {missing}: {os.strerror(errno.ENOENT)}\n"),
            ("access log in a missing directory", ["-p", f"127.0.0.1:{free_port()}"],
             {"WEBKVD_ACCESS_LOG": no_dir},
             f"Error opening access log: {no_dir}\n", f"cause: {os.strerror(errno.ENOENT)}\n"),
            ("access log is a directory", ["-p", f"127.0.0.1:{free_port()}"],
             {"WEBKVD_ACCESS_LOG": self.box.www},
             f"Error opening access log: {self.box.www}\n", f"cause: {os.strerror(errno.EISDIR)}\n"),
        ]
        for name, args, env, line, cause in cases:
            with self.subTest(name):
                p = self.start(*args, "-w", self.box.www, env=dict(self.box.env, **env))
                self.assertEqual(p.wait(), 1)
                self.assertEqual(p.rest_of_output(), line + cause)

    def test_bind_failure_by_log_level(self):
        sock, port = busy_port()
        self.addCleanup(sock.close)
        line = f"mg_bind(127.0.0.1:{port}) failed\ncause: {os.strerror(errno.EADDRINUSE)}\n"
        for level, want in (("3", line), ("0", line), ("nonsense", line), ("4", "")):
            with self.subTest(level=level):
                p = self.start("-l", level, "-p", f"127.0.0.1:{port}", "-w", self.box.www)
                self.assertEqual(p.wait(), 1)
                self.assertEqual(p.rest_of_output(), want)

    def test_failing_http_listener_leaves_https_unopened(self):
        sock, port = busy_port()
        self.addCleanup(sock.close)
        tls_port = free_port()
        p = self.start("-p", f"127.0.0.1:{port}", "-s", f"127.0.0.1:{tls_port}",
                       "-c", self.box.path("missing.pem"), "-w", self.box.www)
        self.assertEqual(p.wait(), 1)
        self.assertEqual(p.rest_of_output(),
                         f"mg_bind(127.0.0.1:{port}) failed\ncause: {os.strerror(errno.EADDRINUSE)}\n")

    def test_log_level_4_is_silent(self):
        port = free_port()
        p = self.start("-l", "4", "-p", f"127.0.0.1:{port}", "-w", self.box.www)
        self.assertTrue(wait_for_port(port))
        p.stop()
        self.assertEqual(p.rest_of_output(), "")


if __name__ == "__main__":
    unittest.main()
