#!/usr/bin/env python3
"""Precompressed files: a 200 KiB stylesheet stored only as FILE.gz and
unpacked on the fly for a client that takes no gzip, against the same
stylesheet stored plain.

For each of the two, the same load in turn (a new connection per request,
as webkvd closes after every local reply): requests per second, MB/s of
unpacked body, and webkvd's CPU time per request (user + system, from
/proc), which still compares the two when the client is the bottleneck.
The ratio plain / unpacked is printed last; the aim is at most 2.

Usage: bench/precompressed_bench.py [--webkvd PATH] [--seconds N] [--rounds N]
       [--clients N]
Uses wrk when it is installed (scripts/setup --bench), else a client of
its own in Python threads.  Everything listens on a loopback port picked at
run time; nothing needs root.
"""

import argparse
import gzip
import os
import shutil
import socket
import tempfile
import threading
import time

import benchlib

ASSET_BYTES = 200 * 1024
CLIENTS = 4
WRK_THREADS = 1
CONNECTION_CLOSE = "Connection: close"
READ_BYTES = 256 * 1024
PLAIN = "/plain.css"
UNPACKED = "/packed.css"


def stylesheet(size):
    """Text that compresses as real CSS does (about 5:1)."""
    rules, i = [], 0
    while sum(len(r) for r in rules) < size:
        rules.append(f".item-{i} > .label {{ color: #{i * 7919 % 0xFFFFFF:06x}; "
                     f"margin: {i % 17}px {i % 5}px; padding: 0 {i % 9}px; }}\n".encode())
        i += 1
    return b"".join(rules)[:size]


def fetch(port, path):
    """The whole reply of one request on a new connection."""
    with socket.create_connection((benchlib.LOOPBACK, port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{CONNECTION_CLOSE}\r\n\r\n".encode())
        parts = []
        while True:
            piece = s.recv(READ_BYTES)
            if not piece:
                return b"".join(parts)
            parts.append(piece)


def unchunk(body):
    out = []
    while True:
        line, _, body = body.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return b"".join(out)
        out.append(body[:size])
        body = body[size + 2:]


def check_bodies(port, plain):
    """Both paths give the stylesheet before anything is measured."""
    for path, chunked in ((PLAIN, False), (UNPACKED, True)):
        head, _, body = fetch(port, path).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            raise SystemExit(f"{path}: {head.splitlines()[0] if head else 'no reply'}")
        if (unchunk(body) if chunked else body) != plain:
            raise SystemExit(f"{path}: the body is not the stylesheet")


def python_load(port, path, seconds, clients):
    """Requests completed by clients threads in seconds, each on a new connection."""
    done = [0] * clients
    stop = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < stop:
            fetch(port, path)
            done[i] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done)


def measure(pid, port, path, seconds, clients):
    """(requests per second, webkvd CPU microseconds per request)."""
    cpu_before = benchlib.cpu_seconds(pid)
    started = time.monotonic()
    if shutil.which("wrk"):
        r = benchlib.wrk(f"http://{benchlib.LOOPBACK}:{port}{path}", seconds, clients, WRK_THREADS,
                         headers=[CONNECTION_CLOSE])
        requests, elapsed = r.requests, seconds
    else:
        requests = python_load(port, path, seconds, clients)
        elapsed = time.monotonic() - started
    cpu = benchlib.cpu_seconds(pid) - cpu_before
    return requests / elapsed, (cpu / requests * 1e6 if requests else 0.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--webkvd", default=benchlib.DEFAULT_WEBKVD)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=CLIENTS)
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="precompressed-bench-")
    procs = []
    try:
        root = os.path.join(workdir, "www")
        os.makedirs(root)
        plain = stylesheet(ASSET_BYTES)
        with open(os.path.join(root, PLAIN[1:]), "wb") as f:
            f.write(plain)
        packed = gzip.compress(plain, compresslevel=9)
        with open(os.path.join(root, UNPACKED[1:] + ".gz"), "wb") as f:
            f.write(packed)
        webkvd, port, _ = benchlib.start_webkvd(args.webkvd, workdir, root)
        procs.append(webkvd)
        check_bodies(port, plain)

        tool = "wrk" if shutil.which("wrk") else "python client"
        print(f"{ASSET_BYTES // 1024} KiB stylesheet ({len(packed)} bytes gzip), {args.clients} clients, "
              f"a new connection per request, {args.seconds:g} s per run, {tool}")
        best = {}
        for rnd in range(args.rounds):
            # The order flips every round, so neither always runs on a warmer machine.
            order = [("plain", PLAIN), ("unpacked", UNPACKED)]
            if rnd % 2:
                order.reverse()
            for name, path in order:
                rps, cpu_us = measure(webkvd.pid, port, path, args.seconds, args.clients)
                mbs = rps * ASSET_BYTES / 1e6
                print(f"  round {rnd + 1} {name:8s} {rps:9.0f} req/s {mbs:8.1f} MB/s  "
                      f"webkvd CPU {cpu_us:7.0f} us/request")
                if name not in best or rps > best[name][0]:
                    best[name] = (rps, cpu_us)
        (p_rps, p_cpu), (u_rps, u_cpu) = best["plain"], best["unpacked"]
        print("best round")
        print(f"  plain    {p_rps:9.0f} req/s  {p_cpu:7.0f} us/request")
        print(f"  unpacked {u_rps:9.0f} req/s  {u_cpu:7.0f} us/request")
        print(f"  plain / unpacked: rate {p_rps / u_rps if u_rps else float('inf'):5.2f}, "
              f"CPU {u_cpu / p_cpu if p_cpu else float('inf'):5.2f}")
    finally:
        benchlib.stop(procs)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
