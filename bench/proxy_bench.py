#!/usr/bin/env python3
"""Reverse-proxy benchmark: webkvd and nginx side by side in front of the
same backend (an nginx serving a small file and a 1 GiB file).

  1. small replies, keep-alive clients: wrk -c 50, requests per second and
     latency percentiles, through each proxy in turn (rounds interleaved);
  2. a 1 GiB download through each proxy: MB/s, and the proxy's peak RSS
     sampled while the body streams.

Usage: bench/proxy_bench.py [--webkvd PATH] [--seconds N] [--rounds N]
Needs nginx (nginx-light) and wrk (scripts/setup installs both).  Everything
listens on loopback ports picked at run time; nothing needs root.
"""

import argparse
import os
import shutil
import statistics
import tempfile

import benchlib

BIG_BYTES = 1024 * 1024 * 1024
SMALL_BODY = b"x" * 128
CONNECTIONS = 50
WRK_THREADS = 1  # two cores: one for wrk, the rest for proxy and backend

BACKEND_HTTP = """
  access_log off; sendfile on; keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{port}; root {dir}/backend-root; }}
"""

# The reference proxy: one worker, HTTP/1.1 to an upstream that keeps 5
# idle connections, otherwise Debian's defaults.
NGINX_PROXY_HTTP = """
  access_log off; keepalive_requests 1000000;
  upstream backend {{ server 127.0.0.1:{backend_port}; keepalive 5; }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
"""

# wrk drops a Content-Length given with -H; an empty body makes it send
# "Content-Length: 0", which lets the browser side stay keep-alive.
WRK_EMPTY_BODY = 'wrk.method = "GET"\nwrk.body = ""\n'


def wrk(port, seconds, script):
    """Requests per second and the 50% / 99% latencies of one run."""
    r = benchlib.wrk(f"http://127.0.0.1:{port}/small.txt", seconds, CONNECTIONS, WRK_THREADS, script=script)
    return r.rps, r.p50, r.p99, r.errors


def median(rows, column):
    return statistics.median(row[column] for row in rows)


def download(port):
    """MB/s of one 1 GiB download (curl, body discarded)."""
    return benchlib.download(f"http://127.0.0.1:{port}/big.bin", BIG_BYTES)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--webkvd", default=benchlib.DEFAULT_WEBKVD)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    benchlib.require(("nginx", "wrk", "curl"))

    workdir = tempfile.mkdtemp(prefix="proxy-bench-")
    procs = []
    try:
        root = os.path.join(workdir, "backend-root")
        os.makedirs(root)
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(SMALL_BODY)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(BIG_BYTES)  # sparse: no disk used, read as zeros
        backend, ports = benchlib.start_nginx(workdir, "backend", BACKEND_HTTP)
        backend_port = ports["port"]
        procs.append(backend)
        webkvd_root = os.path.join(workdir, "webkvd-root")
        os.makedirs(webkvd_root)
        webkvd, webkvd_port, _ = benchlib.start_webkvd(args.webkvd, workdir, webkvd_root, backend_port=backend_port)
        procs.append(webkvd)
        nginx, ports = benchlib.start_nginx(workdir, "proxy", NGINX_PROXY_HTTP, backend_port=backend_port)
        nginx_port = ports["port"]
        procs.append(nginx)
        proxies = [("webkvd", webkvd, webkvd_port), ("nginx", nginx, nginx_port)]

        script = os.path.join(workdir, "empty_body.lua")
        with open(script, "w") as f:
            f.write(WRK_EMPTY_BODY)
        for script_arg, title in ((script, "keep-alive clients (GET with Content-Length: 0)"),
                                  (None, "plain GET without a length (webkvd closes after each reply)")):
            print(f"small replies, {CONNECTIONS} connections, {args.seconds} s, {title}")
            runs = {name: [] for name, _, _ in proxies}
            for rnd in range(args.rounds):
                for name, _, port in proxies:
                    rps, p50, p99, errors = wrk(port, args.seconds, script_arg)
                    runs[name].append((rps, p50, p99))
                    print(f"  round {rnd + 1} {name:7s} {rps:10.0f} req/s  p50 {p50:7.3f} ms  p99 {p99:7.3f} ms"
                          f"  {errors}")
            for name, got in runs.items():
                print(f"  median  {name:7s} {median(got, 0):10.0f} req/s  p50 {median(got, 1):7.3f} ms"
                      f"  p99 {median(got, 2):7.3f} ms")

        # The first read of the file fills the backend's page cache; whichever
        # proxy went first would pay for it.
        direct = download(backend_port)
        print(f"1 GiB download straight from the backend: {direct:.0f} MB/s")
        print("1 GiB download through the proxy (CPU: the proxy's user + system time)")
        runs = {name: [] for name, _, _ in proxies}
        for rnd in range(args.rounds):
            for name, proc, port in proxies:
                before = benchlib.cpu_seconds(proc.pid)
                speed, peak = benchlib.peak_rss_while(proc.pid, lambda: download(port))
                used = benchlib.cpu_seconds(proc.pid) - before
                runs[name].append((speed, used, peak / 1024))
                print(f"  round {rnd + 1} {name:7s} {speed:8.0f} MB/s  CPU {used:5.2f} s"
                      f"  peak RSS {peak / 1024:6.1f} MiB")
        for name, got in runs.items():
            print(f"  median  {name:7s} {median(got, 0):8.0f} MB/s  CPU {median(got, 1):5.2f} s"
                  f"  peak RSS {max(g[2] for g in got):6.1f} MiB (max)")
    finally:
        benchlib.stop(procs)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
