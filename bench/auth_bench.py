#!/usr/bin/env python3
"""Access check benchmark: the added cost per protected /_api/ listing, with
the answer cache off and on, beside the same listing unprotected.

    bench/auth_bench.py [BUILD_DIR]       (default: build; needs webkvd, larkd, rook)

One client sends listings one after another, each on a new connection (webkvd
closes after a local reply); the check path is answered by a small keep-alive
backend in this process.  Figures go to standard output; bench/README.md
keeps the recorded ones.
"""

import http.server
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
KEYS = 20
REQUESTS = 2000
WARM_UP = 200
CHECK_PATH = "/check"
CACHE_S = "60"
REQUEST = b"GET /_api/bench. HTTP/1.1\r\nHost: bench\r\nCookie: s=bench\r\n\r\n"


class Check(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(204 if self.path == CHECK_PATH else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_port(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("webkvd did not listen")


def listing_ms(port):
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(REQUEST)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    if not data.startswith(b"HTTP/1.1 200"):
        raise SystemExit("unexpected reply: %r" % data[:100])
    return (time.perf_counter() - t0) * 1000


def main():
    tmp = tempfile.mkdtemp(prefix="auth-bench-")
    env = dict(os.environ, LARKD_SOCKET=os.path.join(tmp, "larkd.sock"))
    larkd = subprocess.Popen([os.path.join(BUILD, "larkd", "larkd")], env=env)
    for _ in range(500):
        if os.path.exists(env["LARKD_SOCKET"]):
            break
        time.sleep(0.01)
    rook = os.path.join(BUILD, "rook", "rook")
    for i in range(KEYS):
        subprocess.run([rook, "set", f"bench.k{i}=value{i}"], env=env, check=True)
    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Check)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    backend_address = "127.0.0.1:%d" % backend.server_address[1]

    cases = [("unprotected", {}),
             ("checked, cache off", {"WEBKVD_AUTH_URL": CHECK_PATH}),
             ("checked, cache on", {"WEBKVD_AUTH_URL": CHECK_PATH, "WEBKVD_AUTH_CACHE": CACHE_S})]
    figures = {}
    try:
        for name, extra in cases:
            port = free_port()
            server = subprocess.Popen([os.path.join(BUILD, "webkvd", "webkvd"), "-p", "127.0.0.1:%d" % port,
                                       "-r", backend_address, "-w", tmp], env=dict(env, **extra),
                                      stdout=subprocess.DEVNULL)
            try:
                wait_port(port)
                for _ in range(WARM_UP):
                    listing_ms(port)
                times = [listing_ms(port) for _ in range(REQUESTS)]
            finally:
                server.terminate()
                server.wait()
            figures[name] = (statistics.median(times), statistics.mean(times))
    finally:
        larkd.terminate()
        larkd.wait()
        backend.shutdown()
    base = figures["unprotected"][0]
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%-20s %10s %10s %12s" % ("case", "median ms", "mean ms", "added ms"))
    for name, (median, mean) in figures.items():
        print("%-20s %10.3f %10.3f %12.3f" % (name, median, mean, median - base))


if __name__ == "__main__":
    main()
