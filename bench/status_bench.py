#!/usr/bin/env python3
"""Status page benchmark: the CPU one /_status request costs the server while
many idle connections are open (the page reads counts kept as connections
move, so it should cost the same with 2000 as with none), against a small
static file on the same server.

    bench/status_bench.py [BUILD_DIR] [--connections N] [--requests R]

Defaults: build, 2000 idle connections, 2000 requests of each kind.  Each
request opens its own connection, like a scraper, one after another (every
request then pays a whole wake-up of the server); then, where wrk is
installed, the same under load (wrk, 50 connections, a connection per
request: locally served replies close theirs), as the static-file figures
of vs_nginx.py are taken.  The figure is the
server's CPU time over the requests, divided by their number; the
target is at most 50 µs per status request with 2000 connections open.
Figures go to standard output; bench/README.md keeps the recorded ones.
"""

import argparse
import json
import os
import shutil
import socket
import sys
import tempfile

import benchlib
from benchlib import cpu_seconds, raise_fd_limit, start_webkvd, stop, webkvd_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDLE_CONNECTIONS = 2000
REQUESTS = 2000
TARGET_US = 50.0
# Idle connections must outlive the run, and all come from one address.
HEAD_TIMEOUT_S = "3600"
SMALL_FILE = "small.html"
SMALL_BYTES = 1024
MICROS = 1_000_000
NANOS = 1_000_000_000
LOADED_CONNECTIONS = 50
LOADED_SECONDS = 5
CONNECTION_CLOSE = "Connection: close"


def exchange(port, target):
    """One request on its own connection, read to the close; the reply bytes."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return data
            data += piece


def open_idle(port, n):
    """n connections that send nothing: the server holds each open, waiting
    for a request head (locally served replies close their connection, so
    an idle connection is one that has not asked yet)."""
    return [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]


def cpu_time_s(pid):
    """CPU time of the process: from schedstat (nanoseconds) where the kernel
    keeps it, else from the clock ticks of /proc/PID/stat."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / NANOS
    except (OSError, ValueError, IndexError):
        return cpu_seconds(pid)


def cpu_per_request_us(pid, port, target, requests):
    before = cpu_time_s(pid)
    for _ in range(requests):
        exchange(port, target)
    return (cpu_time_s(pid) - before) * MICROS / requests


def cpu_per_request_loaded_us(pid, port, target):
    """The same under load: wrk keeps LOADED_CONNECTIONS requests going."""
    before = cpu_time_s(pid)
    r = benchlib.wrk(f"http://127.0.0.1:{port}{target}", LOADED_SECONDS, LOADED_CONNECTIONS,
                     headers=[CONNECTION_CLOSE])
    return (cpu_time_s(pid) - before) * MICROS / r.requests if r.requests else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--connections", type=int, default=IDLE_CONNECTIONS)
    ap.add_argument("--requests", type=int, default=REQUESTS)
    args = ap.parse_args()
    webkvd = os.path.join(os.path.abspath(args.build), "webkvd", "webkvd")
    raise_fd_limit(args.connections)

    work = tempfile.mkdtemp(prefix="status-bench-")
    procs, idle = [], []
    try:
        root = os.path.join(work, "www")
        for d in (root, os.path.join(work, "upload"), os.path.join(work, "scripts")):
            os.makedirs(d)
        with open(os.path.join(root, SMALL_FILE), "wb") as f:
            f.write(b"x" * SMALL_BYTES)
        cap = str(args.connections + args.requests + 16)
        env = dict(webkvd_env(work), WEBKVD_HEAD_TIMEOUT=HEAD_TIMEOUT_S, WEBKVD_MAX_CONNECTIONS=cap,
                   WEBKVD_MAX_PER_ADDRESS=cap)
        proc, port, _ = start_webkvd(webkvd, work, root + "/", env=env)
        procs.append(proc)
        idle = open_idle(port, args.connections)
        page = json.loads(exchange(port, "/_status").partition(b"\r\n\r\n")[2])
        held = page["connections"]["by_state"]["reading_head"]
        if held < args.connections:
            sys.exit(f"only {held} of {args.connections} connections are open on the server")

        status_us = cpu_per_request_us(proc.pid, port, "/_status", args.requests)
        prom_us = cpu_per_request_us(proc.pid, port, "/_status?format=prometheus", args.requests)
        file_us = cpu_per_request_us(proc.pid, port, f"/{SMALL_FILE}", args.requests)
        print(f"idle connections: {args.connections}, requests of each kind: {args.requests}")
        print(f"/_status (JSON):        {status_us:8.1f} µs CPU per request")
        print(f"/_status (Prometheus):  {prom_us:8.1f} µs CPU per request")
        print(f"1 KiB file:             {file_us:8.1f} µs CPU per request")
        print(f"page cost over a file:  {status_us - file_us:8.1f} µs (target: /_status at most {TARGET_US:.0f} µs)")
        if shutil.which("wrk"):
            loaded = {name: cpu_per_request_loaded_us(proc.pid, port, target)
                      for name, target in (("status", "/_status"), ("prometheus", "/_status?format=prometheus"),
                                           ("file", f"/{SMALL_FILE}"))}
            page = json.loads(exchange(port, "/_status").partition(b"\r\n\r\n")[2])
            still = page["connections"]["by_state"]["reading_head"]
            print(f"under load (wrk, {LOADED_CONNECTIONS} connections; {still} idle connections still open):")
            print(f"/_status (JSON):        {loaded['status']:8.1f} µs CPU per request")
            print(f"/_status (Prometheus):  {loaded['prometheus']:8.1f} µs CPU per request")
            print(f"1 KiB file:             {loaded['file']:8.1f} µs CPU per request")
    finally:
        for s in idle:
            s.close()
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
