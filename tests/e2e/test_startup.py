"""webkvd start-up in the foreground: options, start-up lines, log levels,
set-up failures and their causes."""

import errno
import os
import re
import unittest

from support.webkvd_process import (Sandbox, Webkvd, busy_port, exchange, free_port,
                                    http_get, wait_for_port)

USAGE = ("Usage: {0} [-p ADDR] [-s ADDR] [-c FILE] [-r HOST:PORT] [-w DIR] [-l LEVEL] [-d] [--help] [--version]\n"
         "Example (in the source tree): {0} -p 127.0.0.1:8000 -w examples/webroot/\n")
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


def documented_options():
    """The (short, long) forms of the reference's table of webkvd's options ("": none)."""
    with open(REFERENCE) as f:
        text = f.read()
    table = text.split("\n## webkvd\n", 1)[1].split("| option | long form |", 1)[1].split("\n\n", 1)[0]
    rows = re.findall(r"^\| (?:`(-\w)[^`]*`)? *\| (?:`(--\w+)`)? *\|", table, re.M)
    return sorted((short, long) for short, long in rows)


def help_options(text):
    """The (short, long) forms of the options --help lists ("": none)."""
    section = text.split("\nOptions (at least one of -p and -s):\n", 1)[1].split("\n\n", 1)[0]
    found = re.findall(r"^(?:  (-\w)(?:, (--\w+))?|      (--\w+))", section, re.M)
    return sorted((short, long or alone) for short, long, alone in found)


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
        # Port 0: the system picks the port, the start-up line names it.
        p = self.start("-p", "127.0.0.1:0", "-w", self.box.www)
        [port] = p.listening_ports(1)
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
            ("unknown option before -p", ["-x", "-p", port], 1, "", f"{PROGRAM}: unknown option -x\n" + usage),
            ("-h as the last word", ["-w", self.box.www, "-h"], 0,
             lambda out: out.startswith(f"Usage: {PROGRAM} [options]\n"), ""),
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
        # The help's environment list is made from the registry of every
        # variable read: each entry is in the reference table and the manual.
        listed = re.findall(r"^  ([A-Z][A-Z_]+) ", text.split("\nEnvironment:\n", 1)[1], re.M)
        self.assertIn("WEBKVD_CGI_TIMEOUT", listed)
        self.assertEqual(sorted(listed), sorted(variables))
        for name in listed:
            self.assertIn(name, manual)
        # The options come from the same registry: the help's list, the
        # reference's table and the manual's OPTIONS name the same ones.
        options = help_options(text)
        self.assertIn(("-c", "--cert"), options)
        self.assertIn(("", "--version"), options)
        self.assertEqual(options, documented_options())
        manual_options = manual.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
        for short, long in options:
            for form in filter(None, (short, long)):
                self.assertIn(form, manual_options)

    def test_listening_address_forms(self):
        for form in ("{port}", "127.0.0.1:{port}", "tcp://127.0.0.1:{port}"):
            with self.subTest(form):
                p = self.start("-p", form.format(port=0), "-w", self.box.www)
                [port] = p.listening_ports(1)
                self.assertEqual(p.read_lines(1), [f"Http on addr {form.format(port=port)}\n"])
                self.assertTrue(wait_for_port(port))
                p.stop()

    def test_bad_command_lines_start_nothing(self):
        """Each is refused with one line naming the fault, then the usage, on
        standard error; exit status 1 and nothing listens."""
        port = free_port()
        usage = USAGE.format(PROGRAM)
        cases = [
            ("unknown option after a listener", ["-p", f"127.0.0.1:{port}", "-x", "-w", self.box.www],
             "unknown option -x"),
            ("unknown long option", ["-p", f"127.0.0.1:{port}", "--wwww", self.box.www], "unknown option --wwww"),
            ("daemon with a typo", ["-d", "-p", f"127.0.0.1:{port}", "-x", "-w", self.box.www],
             "unknown option -x"),
            ("missing argument", ["-p", f"127.0.0.1:{port}", "-w"], "option -w needs an argument"),
            ("stray word", ["-p", f"127.0.0.1:{port}", self.box.www], f"unexpected argument '{self.box.www}' (not an option)"),
            ("log level out of range", ["-p", f"127.0.0.1:{port}", "-l", "9"], "option -l takes a level from 0 to 4, not '9'"),
            ("log level not a number", ["-p", f"127.0.0.1:{port}", "--log=verbose"],
             "option --log takes a level from 0 to 4, not 'verbose'"),
            ("web root too long", ["-p", f"127.0.0.1:{port}", "-w", "/" + "w" * 127],
             "option -w takes at most 127 characters, got 128"),
            ("certificate too long", ["-s", f"127.0.0.1:{port}", "--cert", "/" + "c" * 300],
             "option --cert takes at most 255 characters, got 301"),
        ]
        for name, args, fault in cases:
            with self.subTest(name):
                p = self.start(*args)
                self.assertEqual(p.wait(), 1)
                self.assertEqual(p.stderr.decode(), f"{PROGRAM}: {fault}\n" + usage)
                self.assertEqual(p.rest_of_output(), "")
                self.assertFalse(wait_for_port(port, timeout=0.2))

    def test_usage_example_runs_in_the_source_tree(self):
        """The usage's example line starts a server from the source tree."""
        example = USAGE.format(PROGRAM).splitlines()[1].split(": ", 1)[1].split()[1:]
        port = free_port()
        example[example.index("-p") + 1] = f"127.0.0.1:{port}"
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        p = Webkvd(example, self.box.env, cwd=root)
        self.procs.append(p)
        self.assertTrue(wait_for_port(port))
        self.assertIn(b"<html", http_get(port, "/index.html").lower())

    def test_usage_text(self):
        p = self.start("-h", "x", "-p", str(free_port()))
        self.assertEqual(p.wait(), 1)
        self.assertEqual(p.stderr.decode(), USAGE.format(os.environ.get("WEBKVD", "webkvd")))
        self.assertEqual(p.rest_of_output(), "")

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
            ("CGI time-out with a unit", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_CGI_TIMEOUT": "30s"},
             "WEBKVD_CGI_TIMEOUT must be a whole number of seconds, from 1 to 86400: '30s'\n",
             "cause: the CGI settings are unusable\n"),
            ("zero head time-out", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_HEAD_TIMEOUT": "0"},
             "WEBKVD_HEAD_TIMEOUT must be a whole number of seconds, from 1 to 4294967295: '0'\n",
             "cause: the connection layer's settings are unusable\n"),
            ("negative upload reserve", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_UPLOAD_RESERVE": "-1"},
             "WEBKVD_UPLOAD_RESERVE must be a whole number of bytes, at least 1: '-1'\n",
             "cause: the upload settings are unusable\n"),
            ("script cap in words", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_MAX_SCRIPTS": "many"},
             "WEBKVD_MAX_SCRIPTS must be a whole number of scripts, at least 1: 'many'\n",
             "cause: the data API's script settings are unusable\n"),
            # Texts are judged at start-up too, not when first used.
            ("store socket path too long for a socket", ["-p", f"127.0.0.1:{free_port()}"],
             {"LARKD_SOCKET": "/tmp/" + "s" * 103},
             "LARKD_SOCKET takes at most 107 characters, got 108\n", "cause: the store socket's path is unusable\n"),
            # A directory that leaves no room for a file's name beside it.
            ("upload directory too long", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_UPLOAD_DIR": "/" + "u" * 255},
             "WEBKVD_UPLOAD_DIR takes at most 255 characters, got 256\n", "cause: the upload settings are unusable\n"),
            ("scripts directory too long", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_SCRIPTS_DIR": "/" + "s" * 4095},
             "WEBKVD_SCRIPTS_DIR takes at most 4095 characters, got 4096\n", "cause: a path setting is unusable\n"),
            ("status neither on nor off", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_STATUS": "yes"},
             "WEBKVD_STATUS must be on or off: 'yes'\n", "cause: the status page's setting is unusable\n"),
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
        for level, want in (("3", line), ("0", line), ("4", "")):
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

    def test_missing_paths_are_warned_of_at_start_and_named_when_requests_fail(self):
        """The server starts without its directories and store; each is a
        warning at start, and requests failing because of one say so once."""
        gone = self.box.path("gone")
        env = dict(self.box.env, WEBKVD_SCRIPTS_DIR=gone + "/scripts", WEBKVD_UPLOAD_DIR=gone + "/upload/")
        sock = env["LARKD_SOCKET"]
        port = free_port()
        p = self.start("-p", f"127.0.0.1:{port}", "-w", gone + "/www/", env=env)
        missing = os.strerror(errno.ENOENT)
        self.assertEqual(p.read_lines(7)[3:], [
            f"warning: web root {gone}/www/: {missing}\n",
            f"warning: upload directory {gone}/upload/: {missing}\n",
            f"warning: scripts directory {gone}/scripts: {missing}\n",
            f"warning: store socket {sock}: {missing}\n",
        ])
        self.assertTrue(wait_for_port(port))
        cases = [
            ("web root", "GET /page.html HTTP/1.1\r\nHost: t\r\n\r\n", f"web root {gone}/www/: {missing}\n"),
            ("store", "GET /_api/net. HTTP/1.1\r\nHost: t\r\n\r\n", f"store socket {sock}: {missing}\n"),
            ("scripts", 'POST /_api/ HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n{"method":"run"}',
             f"scripts directory {gone}/scripts: {missing}\n"),
        ]
        for name, request, line in cases:
            with self.subTest(name):
                for _ in range(3):  # the same cause again within the minute: no more lines
                    exchange(port, request.replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n", 1).encode())
                self.assertEqual(p.read_lines(1), [line])
        p.stop()
        self.assertEqual(p.rest_of_output(), "")

    def test_log_level_4_is_silent(self):
        port = free_port()
        p = self.start("-l", "4", "-p", f"127.0.0.1:{port}", "-w", self.box.www)
        self.assertTrue(wait_for_port(port))
        p.stop()
        self.assertEqual(p.rest_of_output(), "")


if __name__ == "__main__":
    unittest.main()
