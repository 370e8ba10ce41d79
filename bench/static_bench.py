#!/usr/bin/env python3
"""Static file benchmark: webkvd and nginx side by side, serving the same
web root on loopback.

  1. a 1 KiB file over HTTP, a new connection per request (webkvd closes
     after every local reply, so nginx runs with keep-alive off too):
     wrk requests per second and p99 latency;
  2. a 100 MiB file: MB/s of single downloads with curl;
  3. the 1 KiB file over HTTPS, a new TLS connection per request;
  4. webkvd's resident memory idle and with 1000 idle open connections,
     with only the HTTP listener and with the HTTPS one as well.

Usage: bench/static_bench.py [--webkvd PATH] [--seconds N] [--rounds N]
Needs nginx (nginx-light), wrk, curl and openssl (scripts/setup installs
them).  Everything listens on loopback ports picked at run time; nothing
needs root.
"""

import argparse
import os
import shutil
import statistics
import tempfile

import benchlib

SMALL_BYTES = 1024
BIG_BYTES = 100 * 1024 * 1024
CONNECTIONS = 20
WRK_THREADS = 1  # two cores: one for wrk, one for the server
DOWNLOADS = 5
IDLE_CONNECTIONS = 1000
SETTLE_S = 0.5
CONNECTION_CLOSE = "Connection: close"

# The reference: one worker, keep-alive off, files sent with sendfile.
NGINX_HTTP = """
  access_log off; sendfile on; keepalive_timeout 0;
  types {{ text/plain txt; application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{port}; root {root}; }}
  server {{ listen 127.0.0.1:{tls_port} ssl; root {root};
           ssl_certificate {pem}; ssl_certificate_key {pem};
           ssl_protocols TLSv1.2 TLSv1.3; }}
"""


def wrk(url, seconds):
    """Requests per second and p99 latency (ms), a new connection per request."""
    r = benchlib.wrk(url, seconds, CONNECTIONS, WRK_THREADS, headers=[CONNECTION_CLOSE])
    return r.rps, r.p99, r.errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--webkvd", default=benchlib.DEFAULT_WEBKVD)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    benchlib.require(("nginx", "wrk", "curl", "openssl"))
    benchlib.raise_fd_limit(IDLE_CONNECTIONS)

    workdir = tempfile.mkdtemp(prefix="static-bench-")
    procs = []
    try:
        root = os.path.join(workdir, "www")
        os.makedirs(root)
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(b"x" * SMALL_BYTES)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_BYTES))
        pem = benchlib.make_pem(workdir)
        plain, pport, _ = benchlib.start_webkvd(args.webkvd, workdir, root)
        memory = {"HTTP only": benchlib.idle_memory(plain.pid, pport, IDLE_CONNECTIONS, SETTLE_S)}
        benchlib.stop([plain])
        webkvd, wport, wtls = benchlib.start_webkvd(args.webkvd, workdir, root, pem)
        procs.append(webkvd)
        memory["HTTP and HTTPS"] = benchlib.idle_memory(webkvd.pid, wport, IDLE_CONNECTIONS, SETTLE_S)
        nginx, nports = benchlib.start_nginx(workdir, "nginx", NGINX_HTTP, ports=("port", "tls_port"),
                                             root=root, pem=pem)
        procs.append(nginx)
        nport, ntls = nports["port"], nports["tls_port"]
        servers = [("webkvd", wport, wtls), ("nginx", nport, ntls)]
        best = {}

        for title, key, url in (("1 KiB file over HTTP", "http", "http://127.0.0.1:{port}/small.txt"),
                                ("1 KiB file over HTTPS", "https", "https://127.0.0.1:{tls}/small.txt")):
            print(f"{title}, {CONNECTIONS} connections, a new one per request, {args.seconds} s")
            for rnd in range(args.rounds):
                for name, port, tls in servers:
                    rps, p99, errors = wrk(url.format(port=port, tls=tls), args.seconds)
                    print(f"  round {rnd + 1} {name:7s} {rps:10.0f} req/s  p99 {p99:8.3f} ms  {errors}")
                    prev = best.get((key, name))
                    if prev is None or rps > prev[0]:
                        best[(key, name)] = (rps, p99)

        print(f"100 MiB file, {DOWNLOADS} downloads each (median MB/s)")
        speeds = {name: [] for name, _, _ in servers}
        for _ in range(DOWNLOADS):
            for name, port, _ in servers:
                speeds[name].append(benchlib.download(f"http://127.0.0.1:{port}/big.bin", BIG_BYTES))
        for name in speeds:
            print(f"  {name:7s} {statistics.median(speeds[name]):10.1f} MB/s")

        print("webkvd resident memory")
        for what, (idle, busy) in memory.items():
            print(f"  {what:15s} idle {idle:6d} KiB, with {IDLE_CONNECTIONS} idle connections {busy:6d} KiB"
                  f"  ({(busy - idle) * 1024 / IDLE_CONNECTIONS:.0f} bytes per connection)")

        print("ratios webkvd / nginx (best round)")
        for key in ("http", "https"):
            w, n = best[(key, "webkvd")], best[(key, "nginx")]
            print(f"  {key:5s} req/s {w[0] / n[0]:5.2f}   p99 {w[1] / n[1]:5.2f}")
        mw, mn = statistics.median(speeds["webkvd"]), statistics.median(speeds["nginx"])
        print(f"  100 MiB MB/s {mw / mn:5.2f}")
    finally:
        benchlib.stop(procs)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
