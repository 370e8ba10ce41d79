"""The limits webkvd enforces, at their edges: request head size, local body
size (by length and by chunks), the budget of every buffered body together,
the connection count (in all, per client address, and within the descriptor
limit), and the head time-out for idle and slow connections and slowly sent
bodies, which must not cut off a browser that waits for a script's result."""

import os
import resource
import socket
import time
import unittest

from support.api_http import API_HEAD, SILENT_SCRIPT, read_all, read_some, send_on
from support.fake_backend import FakeBackend, ProxyRig, Reply
from support.health import fd_count, settle
from support.tally import Tally
from support.webkvd_process import Sandbox, Webkvd, exchange, free_port, wait_for_port

TALLY = Tally("limits")
HEAD_TIMEOUT_S = 2
MAX_HEAD = 64 * 1024
MAX_LOCAL_BODY = 16 * 1024 * 1024
MAX_CONNECTIONS = 20
LOW_NOFILE = 64
OVER_NOFILE = 100
LONG_HEAD_TIMEOUT_S = 120
# Longest a connection may take to see its close (time-out and tick included).
CLOSE_WAIT_S = 10
# Room for two bodies of the largest size at once, not three.
BODY_BUDGET = 40 * 1024 * 1024
BUDGET_ROUNDS = 2
PER_ADDRESS = 3
OTHER_LOCAL_ADDRESS = "127.0.0.2"
BIG_FILE_BYTES = 4 * 1024 * 1024
FILES_AT_ONCE = 8
TRICKLE_LENGTH = 1000
TRICKLE_PAUSE_S = 0.5
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def closed_soon(sock):
    """True when the server closes sock without a byte."""
    sock.settimeout(CLOSE_WAIT_S)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def start(test, env_extra=()):
    box = Sandbox()
    test.addCleanup(box.cleanup)
    with open(os.path.join(box.www, "a.txt"), "w") as f:
        f.write("hello\n")
    path = os.path.join(box.scripts, "noop")
    with open(path, "w") as f:
        f.write(SILENT_SCRIPT)
    os.chmod(path, 0o755)
    port = free_port()
    env = dict(box.env, WEBKVD_HEAD_TIMEOUT=str(HEAD_TIMEOUT_S))
    env.update(env_extra)
    server = Webkvd(["-p", f"127.0.0.1:{port}", "-w", box.www], env)
    test.addCleanup(server.stop)
    assert wait_for_port(port)
    return box, port, server


class Sizes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        with open(os.path.join(cls.box.www, "a.txt"), "w") as f:
            f.write("hello\n")
        cls.port = free_port()
        cls.server = Webkvd(["-p", f"127.0.0.1:{cls.port}", "-w", cls.box.www], cls.box.env)
        assert wait_for_port(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.box.cleanup()

    def head_of(self, size):
        start = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: "
        return start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"

    def test_head_size(self):
        cases = [("just under the limit", MAX_HEAD - 1024, b"HTTP/1.1 200 OK"),
                 ("1 KiB over the limit", MAX_HEAD + 1024, b"HTTP/1.1 431 "),
                 # Bounded, though a head of short lines may run a little over.
                 ("many small headers 8 KiB over the limit", None, b"HTTP/1.1 431 ")]
        for name, size, expected in cases:
            with self.subTest(name):
                if size is None:
                    head = b"GET /a.txt HTTP/1.1\r\n" + b"X-H: v\r\n" * ((MAX_HEAD + 8192) // 8) + b"\r\n"
                else:
                    head = self.head_of(size)
                reply = exchange(self.port, head)
                self.assertTrue(reply.startswith(expected), reply[:100])
                TALLY.add("limits", "request head: " + name, expected.decode().strip())

    def test_local_body_size(self):
        at_limit = b"r" * MAX_LOCAL_BODY
        cases = [
            ("at the limit by length",
             b"POST /_resp/1 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MAX_LOCAL_BODY + at_limit,
             b"HTTP/1.1 200 OK"),
            ("over the limit by length",
             b"POST /_resp/1 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (MAX_LOCAL_BODY + 1),
             b"HTTP/1.1 413 "),
            ("over the limit in chunks",
             b"POST /_api/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             + (b"%x\r\n" % (1 << 20) + b"c" * (1 << 20) + b"\r\n") * 17 + b"0\r\n\r\n",
             b"HTTP/1.1 413 "),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                reply = exchange(self.port, request)
                self.assertTrue(reply.startswith(expected), reply[:100])
                TALLY.add("limits", "local body: " + name, expected.decode().strip())
        # Still serving.
        self.assertTrue(exchange(self.port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"hello\n"))


def get_a(port, source=None):
    """GET /a.txt from source (an address of this host); the reply, empty
    when the connection was refused."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=CLOSE_WAIT_S,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            return read_all(s)
    except OSError:
        return b""


def resp_head(length, expect_continue=False, chunked=False):
    framing = b"Transfer-Encoding: chunked\r\n" if chunked else b"Content-Length: %d\r\n" % length
    expect = b"Expect: 100-continue\r\n" if expect_continue else b""
    return b"POST /_resp/1 HTTP/1.1\r\nHost: x\r\n" + framing + expect + b"\r\n"


class BodyBudget(unittest.TestCase):
    """Request bodies buffered in memory share one budget: a request that would
    take the bodies together past it is refused with 503, before its body is
    read when its length is known; every refusal, completion and close gives
    its share back."""

    def test_bodies_beyond_the_budget_are_refused_and_the_budget_comes_back(self):
        box, port, server = start(self, {"WEBKVD_BODY_BUDGET": str(BODY_BUDGET)})
        body = b"b" * MAX_LOCAL_BODY
        cases = [("by length", False), ("in chunks", True)]
        for rnd in range(BUDGET_ROUNDS):
            for name, chunked in cases:
                with self.subTest(round=rnd, case=name):
                    # Two bodies of the largest size hold their share once the
                    # server has answered 100 Continue.
                    holders = []
                    for _ in range(2):
                        s = socket.create_connection(("127.0.0.1", port), timeout=CLOSE_WAIT_S)
                        self.addCleanup(s.close)
                        s.sendall(resp_head(MAX_LOCAL_BODY, expect_continue=True))
                        self.assertEqual(read_some(s, b"\r\n\r\n"), CONTINUE)
                        holders.append(s)
                    if chunked:
                        piece = b"c" * (1 << 20)
                        request = resp_head(0, chunked=True) + (b"%x\r\n" % len(piece) + piece + b"\r\n") * 16
                        request += b"0\r\n\r\n"
                    else:
                        request = resp_head(MAX_LOCAL_BODY)
                    reply = exchange(port, request)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:100])
                    for s in holders:
                        s.sendall(body)
                        self.assertTrue(read_all(s).startswith(b"HTTP/1.1 200 OK"))
                        s.close()
                    TALLY.add("limits", "third body of 16 MiB %s beside two under WEBKVD_BODY_BUDGET (40 MiB)" % name,
                              "503; the two others served; budget whole again for the next round")
        # A body of the largest size on its own still fits: nothing was kept.
        reply = exchange(port, resp_head(MAX_LOCAL_BODY) + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:100])

    def test_a_trickled_body_is_cut_off_at_the_head_time_out(self):
        box, port, server = start(self)
        s = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(s.close)
        s.settimeout(TRICKLE_PAUSE_S)
        s.sendall(resp_head(TRICKLE_LENGTH))
        sent = 0
        deadline = time.monotonic() + CLOSE_WAIT_S * 2
        closed = False
        # A byte every half second would keep a connection alive forever if
        # each byte restarted its time-out.
        while not closed and sent < TRICKLE_LENGTH and time.monotonic() < deadline:
            try:
                s.sendall(b"t")
                sent += 1
                closed = s.recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                closed = True
        self.assertTrue(closed, "a body sent a byte at a time kept its connection open")
        self.assertLess(sent, TRICKLE_LENGTH)
        self.assertTrue(exchange(port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"hello\n"))
        TALLY.add("limits", "body sent a byte every %.1f s (WEBKVD_HEAD_TIMEOUT %d s)" % (TRICKLE_PAUSE_S, HEAD_TIMEOUT_S),
                  "closed once the time-out passed; buffer freed")


class Connections(unittest.TestCase):
    def test_connections_beyond_the_maximum_are_closed_at_once(self):
        box, port, server = start(self, {"WEBKVD_MAX_CONNECTIONS": str(MAX_CONNECTIONS),
                                         "WEBKVD_MAX_PER_ADDRESS": str(MAX_CONNECTIONS)})
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(MAX_CONNECTIONS)]
        try:
            settle(lambda: fd_count(server.proc.pid) >= MAX_CONNECTIONS)
            extra = [socket.create_connection(("127.0.0.1", port)) for _ in range(3)]
            for s in extra:
                self.assertTrue(closed_soon(s))
                s.close()
        finally:
            for s in held:
                s.close()
        # Room again once the others have gone.
        self.assertTrue(settle(lambda: exchange(port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"hello\n")))
        TALLY.add("limits", "connections beyond WEBKVD_MAX_CONNECTIONS (%d)" % MAX_CONNECTIONS,
                  "closed at once; served again when others closed", 3)

    def test_descriptor_limit_below_the_maximum(self):
        """With fewer descriptors than the connection maximum allows, the
        connections that find none left are closed too, not left waiting."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (LOW_NOFILE, hard))
        try:
            # Idle connections must not free descriptors by timing out here,
            # and the set maximum lets connections run past the descriptors.
            box, port, server = start(self, {"WEBKVD_HEAD_TIMEOUT": str(LONG_HEAD_TIMEOUT_S),
                                             "WEBKVD_MAX_CONNECTIONS": str(OVER_NOFILE * 10),
                                             "WEBKVD_MAX_PER_ADDRESS": str(OVER_NOFILE * 10)})
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        held = []
        try:
            for _ in range(OVER_NOFILE):
                held.append(socket.create_connection(("127.0.0.1", port)))
            # The newest connections found no descriptor in the server.
            closed = closed_soon(held[-1])
        finally:
            for s in held:
                s.close()
        served = settle(lambda: exchange(port, b"GET /a.txt HTTP/1.1\r\n\r\n").endswith(b"hello\n"))
        # Recorded either way: the table shows what the server did.
        TALLY.add("limits", "connections beyond the descriptor limit (RLIMIT_NOFILE %d)" % LOW_NOFILE,
                  ("closed at once" if closed else "FAULT: left waiting unanswered (not accepted, not closed)")
                  + ("; served again when others closed" if served else "; NOT served again"))
        self.assertTrue(closed, "a connection beyond the descriptor limit was left waiting")
        self.assertTrue(served)

    def test_default_maximum_leaves_descriptors_for_the_requests(self):
        """Without a set maximum, idle connections cannot take every
        descriptor: those let in can still have a file opened for them."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (LOW_NOFILE, hard))
        try:
            box, port, server = start(self, {"WEBKVD_HEAD_TIMEOUT": str(LONG_HEAD_TIMEOUT_S),
                                             "WEBKVD_MAX_PER_ADDRESS": str(OVER_NOFILE)})
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        # Larger than the socket buffers: each reply holds its file open
        # until its client reads it.
        big = os.urandom(BIG_FILE_BYTES)
        with open(os.path.join(box.www, "big.bin"), "wb") as f:
            f.write(big)
        held = []
        try:
            for _ in range(OVER_NOFILE):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=CLOSE_WAIT_S))
            self.assertTrue(closed_soon(held[-1]))
            # The first connections were let in; they ask for the file at once.
            asking = held[:FILES_AT_ONCE]
            for s in asking:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            for s in asking:
                self.assertTrue(read_all(s).endswith(big))
        finally:
            for s in held:
                s.close()
        TALLY.add("limits", "idle connections up to the default maximum (RLIMIT_NOFILE %d)" % LOW_NOFILE,
                  "the rest closed at once; %d of those let in served a file at once" % FILES_AT_ONCE)

    def test_one_address_holds_its_share_and_others_are_served(self):
        cases = [("WEBKVD_MAX_PER_ADDRESS %d" % PER_ADDRESS,
                  {"WEBKVD_MAX_PER_ADDRESS": str(PER_ADDRESS), "WEBKVD_MAX_CONNECTIONS": str(MAX_CONNECTIONS)},
                  PER_ADDRESS),
                 ("an eighth of WEBKVD_MAX_CONNECTIONS %d" % MAX_CONNECTIONS,
                  {"WEBKVD_MAX_CONNECTIONS": str(MAX_CONNECTIONS)}, MAX_CONNECTIONS // 8)]
        for name, env, share in cases:
            with self.subTest(name):
                env["WEBKVD_HEAD_TIMEOUT"] = str(LONG_HEAD_TIMEOUT_S)
                box, port, server = start(self, env)
                held = [socket.create_connection(("127.0.0.1", port)) for _ in range(share)]
                try:
                    extra = socket.create_connection(("127.0.0.1", port))
                    self.assertTrue(closed_soon(extra))
                    extra.close()
                    # Another host is served meanwhile.
                    self.assertTrue(get_a(port, OTHER_LOCAL_ADDRESS).endswith(b"hello\n"))
                    # A closed connection gives its slot back.
                    held.pop().close()
                    self.assertTrue(settle(lambda: get_a(port).endswith(b"hello\n")))
                finally:
                    for s in held:
                        s.close()
                TALLY.add("limits", "connections from one address beyond " + name,
                          "closed at once; another address served; a slot back at each close")


class TimeOuts(unittest.TestCase):
    def test_idle_connections_are_closed_and_waiting_calls_are_not(self):
        backend = FakeBackend(lambda req: Reply.ok(b"proxied"))
        os.environ["WEBKVD_HEAD_TIMEOUT"] = str(HEAD_TIMEOUT_S)
        try:
            rig = ProxyRig(backend)
        finally:
            del os.environ["WEBKVD_HEAD_TIMEOUT"]
        self.addCleanup(rig.stop)
        path = os.path.join(rig.sandbox.scripts, "noop")
        with open(path, "w") as f:
            f.write(SILENT_SCRIPT)
        os.chmod(path, 0o755)
        port = rig.port

        silent = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(silent.close)
        # A keep-alive browser idle after its proxied reply.
        kept = rig.browser()
        self.addCleanup(kept.close)
        kept.get("/p")
        self.assertEqual(kept.read_reply().body, b"proxied")
        # A browser waiting for a script's result.
        waiting = socket.create_connection(("127.0.0.1", port), timeout=20)
        send_on(waiting, "POST", "/_api/", {"method": "noop", "id": 77})
        self.assertEqual(read_some(waiting, b"\r\n\r\n"), API_HEAD)

        start_time = time.monotonic()
        self.assertTrue(closed_soon(silent))
        self.assertTrue(kept.closed())
        # Well past the head time-out, the waiting browser still gets its result.
        while time.monotonic() - start_time < HEAD_TIMEOUT_S * 2:
            time.sleep(0.2)
        poster = socket.create_connection(("127.0.0.1", port), timeout=20)
        send_on(poster, "POST", "/_resp/77", b"late")
        read_all(poster)
        self.assertTrue(read_all(waiting).endswith(b'{"result": "late"}\r\n0\r\n\r\n'))
        TALLY.add("limits", "idle connection, and keep-alive browser idle after a reply (WEBKVD_HEAD_TIMEOUT %d s)"
                  % HEAD_TIMEOUT_S, "closed after the time-out", 2)
        TALLY.add("limits", "browser waiting for a script past the head time-out",
                  "kept open; result delivered")


if __name__ == "__main__":
    unittest.main()
