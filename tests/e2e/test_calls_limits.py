"""Scripts per client address: how fast one address may start them
(WEBKVD_SCRIPT_RATE) and how many of them it may have running
(WEBKVD_SCRIPTS_PER_ADDRESS, a quarter of WEBKVD_MAX_SCRIPTS by default).
A call over either is answered -6 at once and stores and starts nothing,
while other addresses go on calling.  Unusable values stop the start-up.
The example script caps the delay a page asks for."""

import os
import select
import shutil
import subprocess
import time
import unittest

from support.api_http import API_HEAD, ApiServer, code_chunk, parse_chunked, read_all
from support.health import children, settle
from support.webkvd_process import Sandbox, Webkvd, free_port

AT_ONCE_S = 1.0
# A second's worth of starts, and a little more.
REFILL_S = 1.1
ATTACKER = "127.0.0.1"
OTHER = "127.0.0.2"
HERE = os.path.dirname(os.path.abspath(__file__))
HELLO = os.path.join(HERE, "..", "..", "examples", "scripts", "hello")

# Leaves a file per call id, then waits until the test lets it go.
WAITING_SCRIPT = """#!/bin/sh
touch "{dir}/started.$1"
# Also ends when the test's folder is gone, so no script outlives its test.
while [ -d "{dir}" ] && [ ! -e "{dir}/go.$1" ]; do sleep 0.05; done
"""


class Limits(unittest.TestCase):
    def start(self, env):
        self.srv = ApiServer(self)
        self.srv.box.env.update(env)
        self.srv.script("wait", WAITING_SCRIPT.replace("{dir}", self.srv.box.dir))
        self.srv.start()
        self.addCleanup(self.release_all)
        self.ids = []
        return self.srv

    def release_all(self):
        for i in self.ids:
            open(os.path.join(self.srv.box.dir, f"go.{i}"), "w").close()

    def started(self, call_id):
        return os.path.exists(os.path.join(self.srv.box.dir, f"started.{call_id}"))

    def call(self, call_id, source, fields=None):
        body = {"method": "wait", "id": call_id}
        if fields:
            body["fields"] = fields
        self.ids.append(call_id)
        return self.srv.send("POST", "/_api/", body, source=source)

    def outcome(self, sock):
        """'refused' for -6 at once, 'waiting' for a call left to its script."""
        return self.outcomes([sock])[0]

    def outcomes(self, socks):
        """The outcome of each call.  The calls still open after their heads
        are watched together for AT_ONCE_S, not one after the other: a
        refusal would come within that time."""
        results = [None] * len(socks)
        heads = {}
        for i, sock in enumerate(socks):
            data = b""
            while b"\r\n\r\n" not in data:
                piece = sock.recv(65536)
                self.assertTrue(piece, data)
                data += piece
            self.assertTrue(data.startswith(API_HEAD), data)
            if data.endswith(b"0\r\n\r\n") and len(data) > len(API_HEAD):
                sock.close()
                self.assertEqual(parse_chunked(data)[1:], ([code_chunk(-6)], True))
                results[i] = "refused"
            else:
                heads[sock] = (i, data)
        deadline = time.monotonic() + AT_ONCE_S
        while heads and time.monotonic() < deadline:
            readable, _, _ = select.select(list(heads), [], [], max(0.0, deadline - time.monotonic()))
            for sock in readable:
                i, data = heads.pop(sock)
                sock.settimeout(AT_ONCE_S)
                try:
                    rest = read_all(sock)
                except AssertionError:  # more came, but it stays open: the call waits
                    sock.close()
                    results[i] = "waiting"
                    continue
                head, chunks, ended = parse_chunked(data + rest)
                self.assertEqual((chunks, ended), ([code_chunk(-6)], True))
                results[i] = "refused"
        for sock, (i, _) in heads.items():  # still open: the call waits for its result
            sock.close()
            results[i] = "waiting"
        return results

    def sets(self):
        return [p for p in self.srv.store.payloads() if p.startswith(b"set ")]

    def test_start_rate_per_address(self):
        rate = 3
        self.start({"WEBKVD_SCRIPT_RATE": str(rate)})
        socks = [self.call(i, ATTACKER, {"k%d" % i: "v"} if i % 2 else None) for i in range(1, 4 * rate + 1)]
        burst_sent = time.monotonic()
        outcomes = self.outcomes(socks)
        # A burst gets one second's starts (and what refills while it is
        # taken in); the rest is answered at once.
        self.assertIn(outcomes.count("waiting"), (rate, rate + 1), outcomes)
        waiting = {i for i, o in enumerate(outcomes, start=1) if o == "waiting"}
        self.assertTrue(settle(lambda: all(self.started(i) for i in waiting)))
        time.sleep(0.3)
        self.assertEqual({i for i in range(1, len(outcomes) + 1) if self.started(i)}, waiting)
        # Refused calls stored nothing.
        self.assertEqual({p.split(b" ")[1] for p in self.sets()}, {b"k%d" % i for i in waiting if i % 2})
        # Another address still starts at once.
        self.assertEqual(self.outcome(self.call(100, OTHER)), "waiting")
        self.assertTrue(settle(lambda: self.started(100)))
        # The rate fills again as time passes: a second after the burst
        # (the checks above took part of it).
        time.sleep(max(0.0, burst_sent + REFILL_S - time.monotonic()))
        burst = [self.call(200 + i, ATTACKER) for i in range(3 * rate)]
        self.assertIn(self.outcomes(burst).count("waiting"), (rate, rate + 1))

    def test_running_scripts_per_address(self):
        self.start({"WEBKVD_MAX_SCRIPTS": "8"})  # a quarter: 2 per address
        first = [self.call(i, ATTACKER) for i in (1, 2)]
        self.assertTrue(settle(lambda: self.started(1) and self.started(2)))
        for call_id, fields in ((3, None), (4, {"k": "v"})):
            self.assertEqual(self.outcome(self.call(call_id, ATTACKER, fields)), "refused")
        self.assertEqual(self.sets(), [])
        # Another address has its own share.
        other = [self.call(i, OTHER) for i in (11, 12)]
        self.assertTrue(settle(lambda: self.started(11) and self.started(12)))
        self.assertEqual(self.outcome(self.call(13, OTHER)), "refused")
        # A script that ends frees its place for its address only.
        open(os.path.join(self.srv.box.dir, "go.1"), "w").close()
        # Reaped (on the next tick at the latest): its place is given back then.
        self.assertTrue(settle(lambda: len(children(self.srv.proc.proc.pid)) == 3))
        self.assertEqual(self.outcomes([self.call(5, ATTACKER), self.call(14, OTHER)]), ["waiting", "refused"])
        for s in first + other:
            s.close()

    def test_the_per_address_share_is_set_explicitly(self):
        self.start({"WEBKVD_MAX_SCRIPTS": "8", "WEBKVD_SCRIPTS_PER_ADDRESS": "3"})
        # One call after the other has started its script; the last one is
        # over the share.
        socks = []
        for i in range(1, 4):
            socks.append(self.call(i, ATTACKER))
            self.assertTrue(settle(lambda: self.started(i)))
        socks.append(self.call(4, ATTACKER))
        self.assertEqual(self.outcomes(socks), ["waiting"] * 3 + ["refused"])


class SetUp(unittest.TestCase):
    def test_unusable_values_stop_the_server(self):
        cases = [
            ("WEBKVD_SCRIPT_RATE", "fast"),
            ("WEBKVD_SCRIPT_RATE", "0"),
            ("WEBKVD_SCRIPT_RATE", "-1"),
            ("WEBKVD_SCRIPT_RATE", "10/s"),
            ("WEBKVD_SCRIPT_RATE", " 10"),
            ("WEBKVD_SCRIPT_RATE", "1000001"),
            ("WEBKVD_SCRIPT_RATE", "99999999999999999999999"),
            ("WEBKVD_SCRIPTS_PER_ADDRESS", "0"),
            ("WEBKVD_SCRIPTS_PER_ADDRESS", "quarter"),
            ("WEBKVD_SCRIPTS_PER_ADDRESS", "2.5"),
        ]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                box = Sandbox()
                self.addCleanup(box.cleanup)
                server = Webkvd(["-p", f"127.0.0.1:{free_port()}", "-w", box.www], dict(box.env, **{name: value}))
                self.assertEqual(server.wait(), 1)
                out = server.rest_of_output()
                self.assertIn(f"{name} must be a whole number", out)
                self.assertIn(f"'{value}'", out)
                server.stop()

    def test_usable_values_start(self):
        for env in ({"WEBKVD_SCRIPT_RATE": "1"}, {"WEBKVD_SCRIPT_RATE": "1000000"},
                    {"WEBKVD_SCRIPTS_PER_ADDRESS": "1"}, {"WEBKVD_SCRIPT_RATE": ""}):
            with self.subTest(env):
                srv = ApiServer(self)
                srv.box.env.update(env)
                srv.start()
                self.assertEqual(srv.exchange("GET", "/_api/a")[0], API_HEAD)


class HelloDelay(unittest.TestCase):
    """The example script waits as long as asked, up to 10 s."""

    def test_the_delay_is_capped(self):
        sleeps = self.sleeps_for(["11", "3600", "0010", "99999999999999999999", "7", "007", "x", "-5", ""])
        self.assertEqual(sleeps, ["10", "10", "10", "10", "7", "7", None, None, None])

    def sleeps_for(self, delays):
        """What hello hands to sleep for each delay (None: it does not sleep)."""
        box = Sandbox()
        self.addCleanup(box.cleanup)
        bin_dir = box.path("bin")
        os.makedirs(bin_dir)
        # sleep and curl stand-ins: record the delay, post nothing.
        for tool, text in (("sleep", 'echo "$1" >> "$SLEEPS"\n'), ("curl", "exit 0\n")):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + text)
            os.chmod(path, 0o755)
        out = []
        for d in delays:
            log = box.path("sleeps")
            if os.path.exists(log):
                os.unlink(log)
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], SLEEPS=log)
            subprocess.run(["sh", HELLO, "1", "page", d], env=env, check=True, timeout=20)
            out.append(open(log).read().strip() if os.path.exists(log) else None)
        return out


if __name__ == "__main__":
    unittest.main()
