#!/usr/bin/env python3
"""Change feed benchmark: webkvd's CPU for ten HTTPS tabs of the example page
that follow the store through /_events/, against the same ten tabs polling
/_api/ once a second; and the push latency of a write through the data API
to a stream that follows its key.

    bench/events_bench.py [BUILD_DIR] [--seconds S] [--writes N]
        (default: build, 60 s per phase, 100 writes; needs webkvd, larkd, rook, openssl)

Both phases run against the same store, with one rook write a second (as a
device changes its state), so that the streams have something to send.
Figures go to standard output; bench/README.md keeps the recorded ones.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import cpu_seconds, make_pem, rss_kib, start_webkvd, stop, webkvd_env, wait_for_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The keys the example page shows; the store keeps them in memory only, so
# that the latency is webkvd's and not the disk's.
KEYS = {"device.name": "bench", "device.location": "lab", "net.addr": "192.168.1.50",
        "net.mask": "255.255.255.0", "wifi.ssid": "Guest network", "wifi.channel": "6",
        "led.mode": "off", "led.brightness": "50"}
TABS = 10
POLL_S = 1.0
# What the example page lists and follows.
PREFIXES = "device.,net.,wifi.,led."
CHANGED_KEY = "led.brightness"
WRITE_EVERY_S = 1.0
LATENCY_KEY = "led.mode"
SETTLE_S = 1.0
WAIT_S = 10.0
# The figures the feature is held to.
MAX_CPU_SHARE = 0.2
MAX_P99_MS = 20.0
PERCENT = 100
MS = 1000
NOOP_SCRIPT = "#!/bin/sh\nexit 0\n"


def tls_connect(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    return ctx.wrap_socket(raw)


def request(path, method="GET", body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\nContent-Type: application/json\r\n"
    return head.encode() + b"\r\n" + body


def poll_once(port):
    """One listing as the polling page makes it: connect, ask, read to the close."""
    with tls_connect(port) as s:
        s.sendall(request("/_api/" + PREFIXES))
        while s.recv(65536):
            pass


def polling_tab(port, until):
    while time.monotonic() < until:
        started = time.monotonic()
        poll_once(port)
        time.sleep(max(0.0, POLL_S - (time.monotonic() - started)))


def stream_tab(port, until, ready):
    with tls_connect(port) as s:
        s.sendall(request("/_events/" + PREFIXES))
        got = b""
        while b"event: snapshot" not in got:
            got += s.recv(65536)
        ready.release()
        s.settimeout(0.2)
        while time.monotonic() < until:
            try:
                if not s.recv(65536):
                    return
            except (socket.timeout, ssl.SSLError):
                pass


def rook_writer(rook, env, until):
    n = 0
    while time.monotonic() < until:
        n += 1
        subprocess.run([rook, "set", f"{CHANGED_KEY}={n % 100}"], env=env, check=True)
        time.sleep(WRITE_EVERY_S)


def measure(pid, seconds, tabs):
    """webkvd's CPU seconds while the tabs and the writer run for seconds."""
    threads = [threading.Thread(target=t, daemon=True) for t in tabs]
    before = cpu_seconds(pid)
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + WAIT_S)
    return cpu_seconds(pid) - before


def push_latencies(port, writes):
    """Milliseconds from sending each API write to its change event on a stream."""
    stream = tls_connect(port)
    stream.sendall(request("/_events/" + LATENCY_KEY))
    buf = b""
    while b"event: snapshot" not in buf:
        buf += stream.recv(65536)
    buf = b""
    out = []
    for i in range(writes):
        value = f"bench{i}"
        body = json.dumps({"method": "noop", "fields": {LATENCY_KEY: value}}).encode()
        marker = f'"value":"{value}"'.encode()
        with tls_connect(port) as api:
            started = time.perf_counter()
            api.sendall(request("/_api/", "POST", body))
            while marker not in buf:
                buf += stream.recv(65536)
            out.append((time.perf_counter() - started) * MS)
            buf = buf[buf.index(marker):]
    stream.close()
    return out


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / PERCENT))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--writes", type=int, default=100)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    webkvd = os.path.join(build, "webkvd", "webkvd")
    larkd = os.path.join(build, "larkd", "larkd")
    rook = os.path.join(build, "rook", "rook")
    for program in (webkvd, larkd, rook):
        if not os.access(program, os.X_OK):
            sys.exit(f"missing {program}: build it first")
    if shutil.which("openssl") is None:
        sys.exit("missing openssl: run scripts/setup --bench")

    workdir = tempfile.mkdtemp(prefix="events-bench-")
    procs = []
    try:
        env = webkvd_env(workdir)
        os.makedirs(env["WEBKVD_SCRIPTS_DIR"])
        os.makedirs(env["WEBKVD_UPLOAD_DIR"])
        script = os.path.join(env["WEBKVD_SCRIPTS_DIR"], "noop")
        with open(script, "w") as f:
            f.write(NOOP_SCRIPT)
        os.chmod(script, 0o755)
        store = subprocess.Popen([larkd, "-s", env["LARKD_SOCKET"]], env=env)
        procs.append(store)
        for _ in range(int(WAIT_S / 0.01)):
            if os.path.exists(env["LARKD_SOCKET"]):
                break
            time.sleep(0.01)
        for key, value in KEYS.items():
            subprocess.run([rook, "set", f"{key}={value}"], env=env, check=True)
        pem = make_pem(workdir)
        root = os.path.join(ROOT, "examples", "webroot") + "/"
        server, _, tls_port = start_webkvd(webkvd, workdir, root, pem=pem, env=env)
        procs.append(server)
        wait_for_port(tls_port, server)
        time.sleep(SETTLE_S)

        until = time.monotonic() + args.seconds
        polling = measure(server.pid, args.seconds,
                          [lambda: polling_tab(tls_port, until) for _ in range(TABS)] +
                          [lambda: rook_writer(rook, env, until)])

        ready = threading.Semaphore(0)
        until = time.monotonic() + args.seconds + WAIT_S
        tabs = [threading.Thread(target=stream_tab, args=(tls_port, until, ready), daemon=True) for _ in range(TABS)]
        for t in tabs:
            t.start()
        for _ in tabs:
            ready.acquire(timeout=WAIT_S)
        # Measured once every stream has its snapshot: what a tab costs while open.
        measure_until = time.monotonic() + args.seconds
        streaming = measure(server.pid, args.seconds, [lambda: rook_writer(rook, env, measure_until)])
        rss = rss_kib(server.pid)
        for t in tabs:
            t.join(WAIT_S + args.seconds)

        latencies = push_latencies(tls_port, args.writes)
    finally:
        stop(procs)
        shutil.rmtree(workdir, ignore_errors=True)

    share = streaming / polling if polling > 0 else float("inf")
    p50, p99 = statistics.median(latencies), percentile(latencies, 99)
    print(f"{TABS} HTTPS tabs for {args.seconds:.0f} s, one rook write a second:")
    print(f"  polling /_api/ every {POLL_S:.0f} s: webkvd CPU {polling:.2f} s")
    print(f"  following /_events/:        webkvd CPU {streaming:.2f} s "
          f"({share * PERCENT:.1f}% of polling; goal at most {MAX_CPU_SHARE * PERCENT:.0f}%), RSS {rss} KiB")
    print(f"push latency of an API write over {len(latencies)} writes: p50 {p50:.2f} ms, "
          f"p99 {p99:.2f} ms (goal under {MAX_P99_MS:.0f} ms)")


if __name__ == "__main__":
    main()
