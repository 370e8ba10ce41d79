#!/usr/bin/env python3
"""webkvd against nginx on every measured case, in one run.

  http    a 1 KiB file, a new connection per request
  https   the same over HTTPS, a new TLS connection per request, both servers
          resuming sessions (nginx with tickets and a session cache)
  proxy   small replies through each as a reverse proxy, keep-alive clients,
          both in front of one backend nginx (nginx with `keepalive 5`)

wrk -t1 -c50 runs pinned to one core and the servers to the other; rounds
alternate the two servers (the order flips every round) and the figures are
medians of the rounds.  CPU per request is the server process's user+system
time over the run (from /proc/PID/stat) divided by the requests wrk counted;
p99 comes from wrk's latency distribution.  Then, measured against their own
floors:

  upload  a multipart upload to /_upload against a socket-to-file copy
  rook    `rook get` against /bin/true (hyperfine when installed)
  memory  idle RSS with only the HTTP listener, and per idle connection
          (nginx's figures beside webkvd's)

Usage: bench/vs_nginx.py [--build DIR] [--seconds N] [--rounds N]
                         [--parts http,https,proxy,upload,rook,memory] [--install]
                         [--also NAME=PATH]...
--also adds another webkvd build to the same rounds of the load cases, so
that a change is measured against its base and nginx in one run.
Needs nginx-light, wrk, curl, openssl, util-linux (taskset) and a C++
compiler; hyperfine is used when present (scripts/setup --bench installs the
peers, or --install runs apt-get for what is missing).  Everything listens on
loopback ports picked at run time, in a temporary folder; the system's nginx
service is never used.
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
import time

import benchlib
import upload_bench

ROOT = os.path.dirname(benchlib.HERE)
PARTS = ("http", "https", "proxy", "upload", "rook", "memory")
LOAD_PARTS = ("http", "https", "proxy")
WRK_CPU = 0
SERVER_CPU = 1
CONNECTIONS = 50
WRK_THREADS = 1
SMALL_BYTES = 1024
PROXIED_BYTES = 128
SMALL_FILE = "small.txt"
# Only the backend has this file, so webkvd's router sends it on to the backend.
PROXIED_FILE = "proxied.txt"
IDLE_CONNECTIONS = 1000
SETTLE_S = 0.5
CONNECTION_CLOSE = "Connection: close"
ROOK_KEY = "bench_key"
ROOK_VALUE = "some value of ordinary size"
ROOK_RUNS = 300
ROOK_WARMUP = 20
KIB = 1024
MIB = 1024 * 1024
US_PER_S = 1e6

# wrk drops a Content-Length given with -H; an empty body makes it send
# "Content-Length: 0", which lets webkvd keep the browser connection open.
WRK_EMPTY_BODY = 'wrk.method = "GET"\nwrk.body = ""\n'

# The peer: one worker; the static servers close after every reply as webkvd
# does; HTTPS with TLS 1.2 and 1.3, tickets and a session cache as nginx is
# usually run; the proxy with HTTP/1.1 and 5 idle backend connections kept.
NGINX_PEER = """
  access_log off; sendfile on;
  types {{ text/plain txt; }}
  upstream backend {{ server 127.0.0.1:{backend_port}; keepalive 5; }}
  server {{ listen 127.0.0.1:{port}; root {root}; keepalive_timeout 0; }}
  server {{ listen 127.0.0.1:{tls_port} ssl; root {root}; keepalive_timeout 0;
           ssl_certificate {pem}; ssl_certificate_key {pem};
           ssl_protocols TLSv1.2 TLSv1.3;
           ssl_session_cache shared:TLS:1m; ssl_session_tickets on; }}
  server {{ listen 127.0.0.1:{proxy_port}; keepalive_requests 1000000;
           location / {{ proxy_pass http://backend; proxy_http_version 1.1;
                        proxy_set_header Connection ""; }} }}
"""

NGINX_BACKEND = """
  access_log off; sendfile on; keepalive_requests 1000000;
  types {{ text/plain txt; }}
  server {{ listen 127.0.0.1:{port}; root {dir}/backend-root; }}
"""

# nginx as webkvd's idle-memory peer: a plain listener and nothing else.
NGINX_PLAIN = """
  access_log off;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
"""

# Targets, as same-run ratios webkvd / peer.
TARGET_HTTP_RATE = 1.25
TARGET_HTTP_CPU = 0.75
TARGET_HTTPS_RATE = 1.1
TARGET_HTTPS_P99 = 1.0
TARGET_PROXY_RATE = 1.15
TARGET_PROXY_P99 = 1.0
TARGET_UPLOAD = 0.92
TARGET_ROOK = 1.05
TARGET_IDLE_RSS_KIB = 3 * KIB
# Memory per idle connection: RSS grown by IDLE_CONNECTIONS open connections
# that send nothing, per connection opened.
TARGET_IDLE_CONN_BYTES = 0.5 * KIB


def ratio(a, b):
    return a / b if b else float("nan")


def verdict(ok):
    return "met" if ok else "NOT met"


class server:
    """One side of a case: a process, and the URL wrk loads it with."""

    def __init__(self, name, proc, urls):
        self.name, self.proc, self.urls = name, proc, urls


def run_case(case, srv, seconds, script):
    headers = [] if case == "proxy" else [CONNECTION_CLOSE]
    before = benchlib.cpu_seconds(srv.proc.pid)
    r = benchlib.wrk(srv.urls[case], seconds, CONNECTIONS, WRK_THREADS, headers=headers,
                     script=script if case == "proxy" else None, cpu=WRK_CPU)
    used = benchlib.cpu_seconds(srv.proc.pid) - before
    if r.errors:
        print(f"    ({srv.name} {case}: {r.errors})")
    if srv.proc.poll() is not None:
        print(f"    ({srv.name} exited with {srv.proc.returncode})")
    if r.requests == 0 or r.p99 is None:  # the server stopped answering: no figure, not a zero
        return {"rps": 0.0, "cpu_us": float("nan"), "p99": float("nan")}
    return {"rps": r.rps, "cpu_us": used * US_PER_S / r.requests, "p99": r.p99}


def start_servers(args, work):
    """The backend, webkvd and the peer nginx, on the server core; returns
    (the two servers, every process started)."""
    root = os.path.join(work, "www")
    backend_root = os.path.join(work, "backend-root")
    os.makedirs(root)
    os.makedirs(backend_root)
    with open(os.path.join(root, SMALL_FILE), "wb") as f:
        f.write(b"x" * SMALL_BYTES)
    with open(os.path.join(backend_root, PROXIED_FILE), "wb") as f:
        f.write(b"x" * PROXIED_BYTES)
    pem = benchlib.make_pem(work)
    procs = []
    try:
        backend, ports = benchlib.start_nginx(work, "backend", NGINX_BACKEND, cpu=SERVER_CPU)
        procs.append(backend)
        bport = ports["port"]
        wproc, wport, wtls = benchlib.start_webkvd(args.webkvd, work, root, pem=pem, backend_port=bport,
                                                   cpu=SERVER_CPU)
        procs.append(wproc)
        extras = []
        for name, path in args.also:
            eproc, eport, etls = benchlib.start_webkvd(path, work, root, pem=pem, backend_port=bport,
                                                       cpu=SERVER_CPU)
            procs.append(eproc)
            extras.append(server(name, eproc, webkvd_urls(eport, etls)))
        nproc, n = benchlib.start_nginx(work, "peer", NGINX_PEER, ports=("port", "tls_port", "proxy_port"),
                                        cpu=SERVER_CPU, root=root, pem=pem, backend_port=bport)
        procs.append(nproc)
    except BaseException:
        benchlib.stop(procs)
        raise
    servers = [
        server("webkvd", wproc, webkvd_urls(wport, wtls)),
        server("nginx", nproc, {"http": f"http://127.0.0.1:{n['port']}/{SMALL_FILE}",
                                "https": f"https://127.0.0.1:{n['tls_port']}/{SMALL_FILE}",
                                "proxy": f"http://127.0.0.1:{n['proxy_port']}/{PROXIED_FILE}"}),
    ] + extras
    return servers, procs


def webkvd_urls(port, tls_port):
    return {"http": f"http://127.0.0.1:{port}/{SMALL_FILE}",
            "https": f"https://127.0.0.1:{tls_port}/{SMALL_FILE}",
            "proxy": f"http://127.0.0.1:{port}/{PROXIED_FILE}"}


def empty_body_script(work):
    script = os.path.join(work, "empty_body.lua")
    with open(script, "w") as f:
        f.write(WRK_EMPTY_BODY)
    return script


def resumes(url):
    """True when a second TLS connection to the server of url resumes the
    session of the first (TLS 1.3, as wrk negotiates with both servers)."""
    host, port = url.split("/")[2].split(":")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    session = None
    for _ in range(2):
        with ctx.wrap_socket(socket.create_connection((host, int(port))), session=session) as s:
            s.sendall(f"GET /{SMALL_FILE} HTTP/1.1\r\nHost: {host}\r\n{CONNECTION_CLOSE}\r\n\r\n".encode())
            while s.recv(SMALL_BYTES * 4):
                pass  # the session ticket comes with the reply
            session, reused = s.session, s.session_reused
    return reused


def load_cases(args, work, cases):
    """The wrk cases, rounds alternating the servers; medians per server."""
    script = empty_body_script(work)
    servers, procs = start_servers(args, work)
    try:
        if "https" in cases:
            print("  TLS sessions resumed: " + ", ".join(
                f"{srv.name} {'yes' if resumes(srv.urls['https']) else 'NO'}" for srv in servers), flush=True)
        if args.warmup > 0:
            for case in cases:
                for srv in servers:
                    run_case(case, srv, args.warmup, script)
        runs = {(case, srv.name): [] for case in cases for srv in servers}
        for rnd in range(args.rounds):
            order = servers if rnd % 2 == 0 else servers[::-1]
            for case in cases:
                for srv in order:
                    got = run_case(case, srv, args.seconds, script)
                    runs[(case, srv.name)].append(got)
                    print(f"  round {rnd + 1} {case:5s} {srv.name:6s} {got['rps']:9.0f} req/s"
                          f"  {got['cpu_us']:7.1f} us CPU/req  p99 {got['p99']:7.2f} ms", flush=True)
        return {key: {k: statistics.median(r[k] for r in rows) for k in ("rps", "cpu_us", "p99")}
                for key, rows in runs.items()}
    finally:
        benchlib.stop(procs)


def upload_part(args, work):
    """MB/s of webkvd's /_upload against the socket-to-file floor, rounds interleaved."""
    floor_bin = upload_bench.build_floor(work)
    mb = len(upload_bench.BLOCK) * args.upload_mib / 1e6
    floor_s, webkvd_s = [], []
    for rnd in range(args.rounds):
        s, _ = upload_bench.run_floor(floor_bin, work, args.upload_mib)
        floor_s.append(s)
        s, _, _ = upload_bench.run_webkvd(args.webkvd, work, args.upload_mib)
        webkvd_s.append(s)
        print(f"  round {rnd + 1} upload floor {mb / floor_s[-1]:6.0f} MB/s  webkvd {mb / webkvd_s[-1]:6.0f} MB/s",
              flush=True)
    return mb / statistics.median(floor_s), mb / statistics.median(webkvd_s)


def hyperfine_medians(commands, env, runs, json_path):
    """Median seconds of each command, from one hyperfine run of all of them."""
    # Its warnings about outliers say what the load average says already.
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", str(ROOK_WARMUP), "--runs", str(runs),
                    "--export-json", json_path, *commands], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(json_path) as f:
        return [r["median"] for r in json.load(f)["results"]]


def loop_medians(commands, env, runs):
    """The same without hyperfine: fork, exec and wait, round-robin."""
    times = [[] for _ in commands]
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        for i in range(ROOK_WARMUP + runs):
            for c, argv in enumerate(commands):
                argv = argv.split()
                start = time.perf_counter()
                pid = os.posix_spawn(argv[0], argv, env, file_actions=[
                    (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
                os.waitpid(pid, 0)
                if i >= ROOK_WARMUP:
                    times[c].append(time.perf_counter() - start)
    finally:
        os.close(devnull)
    return [statistics.median(t) for t in times]


def rook_part(args, work):
    """Median wall time of `rook get` and of /bin/true, rounds alternating the tool's order."""
    sock = os.path.join(work, "larkd.sock")
    env = dict(os.environ, LARKD_SOCKET=sock)
    larkd = subprocess.Popen([os.path.join(args.build, "larkd", "larkd"), "-s", sock], env=env,
                             stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + benchlib.START_WAIT_S
        while not os.path.exists(sock):
            if time.monotonic() > deadline or larkd.poll() is not None:
                sys.exit("larkd did not start")
            time.sleep(benchlib.POLL_S)
        rook = os.path.join(args.build, "rook", "rook")
        subprocess.run([rook, "set", f"{ROOK_KEY}={ROOK_VALUE}"], env=env, check=True)
        commands = ["/bin/true", f"{rook} get {ROOK_KEY}"]
        tool = "hyperfine" if shutil.which("hyperfine") else "own loop"
        per_round = max(ROOK_RUNS // args.rounds, 1)
        medians = {c: [] for c in commands}
        for rnd in range(args.rounds):
            order = commands if rnd % 2 == 0 else commands[::-1]
            if tool == "hyperfine":
                got = hyperfine_medians(order, env, per_round, os.path.join(work, "hyperfine.json"))
            else:
                got = loop_medians(order, env, per_round)
            for c, t in zip(order, got):
                medians[c].append(t)
            print(f"  round {rnd + 1} ({tool}) /bin/true {medians[commands[0]][-1] * US_PER_S:7.0f} us"
                  f"  rook get {medians[commands[1]][-1] * US_PER_S:7.0f} us", flush=True)
        return tool, statistics.median(medians[commands[0]]), statistics.median(medians[commands[1]])
    finally:
        benchlib.stop([larkd])


def memory_part(args, work):
    """(idle KiB, bytes per idle connection) of webkvd and of nginx, HTTP listener only."""
    root = os.path.join(work, "www-idle")
    os.makedirs(root)
    got = {}
    # Every test connection comes from one address: the share one address
    # may hold is opened up to all of them, so that each is held (as nginx,
    # which has no such share, holds them) and not refused at no cost.
    env = dict(benchlib.webkvd_env(work), WEBKVD_MAX_PER_ADDRESS=str(2 * IDLE_CONNECTIONS))
    proc, port, _ = benchlib.start_webkvd(args.webkvd, work, root, env=env)
    try:
        idle, busy = benchlib.idle_memory(proc.pid, port, IDLE_CONNECTIONS, SETTLE_S)
        got["webkvd"] = (idle, (busy - idle) * KIB / IDLE_CONNECTIONS)
    finally:
        benchlib.stop([proc])
    proc, ports = benchlib.start_nginx(work, "idle", NGINX_PLAIN, root=root)
    try:
        idle, busy = benchlib.idle_memory(proc.pid, ports["port"], IDLE_CONNECTIONS, SETTLE_S)
        got["nginx"] = (idle, (busy - idle) * KIB / IDLE_CONNECTIONS)
    finally:
        benchlib.stop([proc])
    return got


CASE_TITLES = {
    "http": "1 KiB file, a connection per request",
    "https": "1 KiB over HTTPS, a connection per request, sessions resumed",
    "proxy": "proxy, keep-alive clients, backend pool of 5",
}


def print_tables(load, upload, rook, memory, variants=("webkvd",)):
    if load:
        print("\n| case | webkvd req/s | nginx req/s | ratio | webkvd CPU µs/req | nginx CPU µs/req | ratio"
              " | webkvd p99 ms | nginx p99 ms | ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        cases = [c for c in LOAD_PARTS if (c, "webkvd") in load]
        for c, v in [(c, v) for c in cases for v in variants]:
            w, n = load[(c, v)], load[(c, "nginx")]
            title = CASE_TITLES[c] if v == "webkvd" else f"{CASE_TITLES[c]}: {v}"
            print(f"| {title} | {w['rps']:.0f} | {n['rps']:.0f} | {ratio(w['rps'], n['rps']):.2f}"
                  f" | {w['cpu_us']:.1f} | {n['cpu_us']:.1f} | {ratio(w['cpu_us'], n['cpu_us']):.2f}"
                  f" | {w['p99']:.2f} | {n['p99']:.2f} | {ratio(w['p99'], n['p99']):.2f} |")
    rows = []
    if load:
        def r(case, key):
            return ratio(load[(case, "webkvd")][key], load[(case, "nginx")][key])
        if ("http", "webkvd") in load:
            rows.append(("1 KiB file: req/s ratio", f"{r('http', 'rps'):.2f}", f"≥ {TARGET_HTTP_RATE}",
                         r("http", "rps") >= TARGET_HTTP_RATE))
            rows.append(("1 KiB file: CPU per request ratio", f"{r('http', 'cpu_us'):.2f}", f"≤ {TARGET_HTTP_CPU}",
                         r("http", "cpu_us") <= TARGET_HTTP_CPU))
        if ("https", "webkvd") in load:
            rows.append(("HTTPS: req/s ratio", f"{r('https', 'rps'):.2f}", f"≥ {TARGET_HTTPS_RATE}",
                         r("https", "rps") >= TARGET_HTTPS_RATE))
            rows.append(("HTTPS: p99 ratio", f"{r('https', 'p99'):.2f}", f"≤ {TARGET_HTTPS_P99}",
                         r("https", "p99") <= TARGET_HTTPS_P99))
        if ("proxy", "webkvd") in load:
            rows.append(("proxy: req/s ratio", f"{r('proxy', 'rps'):.2f}", f"≥ {TARGET_PROXY_RATE}",
                         r("proxy", "rps") >= TARGET_PROXY_RATE))
            rows.append(("proxy: p99 ratio", f"{r('proxy', 'p99'):.2f}", f"≤ {TARGET_PROXY_P99}",
                         r("proxy", "p99") <= TARGET_PROXY_P99))
    if upload:
        floor, web = upload
        rows.append((f"upload: webkvd {web:.0f} MB/s of floor {floor:.0f} MB/s", f"{web / floor:.0%}",
                     f"≥ {TARGET_UPLOAD:.0%}", web / floor >= TARGET_UPLOAD))
    if rook:
        tool, true_s, rook_s = rook
        rows.append((f"rook get {rook_s * US_PER_S:.0f} µs / /bin/true {true_s * US_PER_S:.0f} µs ({tool})",
                     f"{rook_s / true_s:.2f}", f"≤ {TARGET_ROOK}", rook_s / true_s <= TARGET_ROOK))
    if memory:
        w_idle, w_conn = memory["webkvd"]
        n_idle, n_conn = memory["nginx"]
        rows.append((f"idle RSS, HTTP listener only (nginx {n_idle} KiB)", f"{w_idle} KiB",
                     f"≤ {TARGET_IDLE_RSS_KIB} KiB", w_idle <= TARGET_IDLE_RSS_KIB))
        rows.append((f"per idle connection, {IDLE_CONNECTIONS} open (nginx {n_conn / KIB:.1f} KiB)",
                     f"{w_conn / KIB:.1f} KiB", f"≤ {TARGET_IDLE_CONN_BYTES / KIB:.1f} KiB",
                     w_conn <= TARGET_IDLE_CONN_BYTES))
    if rows:
        print("\n| measure | value | target | |")
        print("|---|---:|---|---|")
        for what, value, target, ok in rows:
            print(f"| {what} | {value} | {target} | {verdict(ok)} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default: build)")
    ap.add_argument("--webkvd", help="webkvd to measure (default: BUILD/webkvd/webkvd)")
    ap.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warmup", type=int, default=1, help="seconds of unrecorded load per case and server first")
    ap.add_argument("--upload-mib", type=int, default=256, help="size of the uploaded part")
    ap.add_argument("--parts", default=",".join(PARTS), help="comma-separated subset of " + ",".join(PARTS))
    ap.add_argument("--install", action="store_true", help="apt-get install missing tools first")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                    help="another webkvd build measured in the same rounds (a change against its base)")
    args = ap.parse_args()
    args.webkvd = args.webkvd or os.path.join(args.build, "webkvd", "webkvd")
    args.also = [tuple(a.split("=", 1)) for a in args.also]
    if any(len(a) != 2 or not os.access(a[1], os.X_OK) for a in args.also):
        sys.exit("--also takes NAME=PATH of an executable webkvd")
    parts = [p for p in args.parts.split(",") if p]
    unknown = set(parts) - set(PARTS)
    if unknown:
        sys.exit(f"unknown parts: {', '.join(sorted(unknown))}")
    if not os.access(args.webkvd, os.X_OK):
        sys.exit(f"no webkvd at {args.webkvd} (cmake --build build --target webkvd larkd rook)")
    benchlib.require(("nginx", "wrk", "curl", "openssl", "taskset", "c++"), install=args.install)
    if args.install:
        benchlib.require(("hyperfine",), install=True)
    if os.cpu_count() < 2:
        sys.exit("two cores are needed: one for wrk, one for the server")
    benchlib.raise_fd_limit(IDLE_CONNECTIONS)

    load_avg = os.getloadavg()
    print(f"load average at start {load_avg[0]:.2f}, {os.cpu_count()} cores; wrk on core {WRK_CPU}, "
          f"servers on core {SERVER_CPU}; {args.rounds} rounds of {args.seconds} s", flush=True)
    work = tempfile.mkdtemp(prefix="vs-nginx-")
    load = upload = rook = memory = None
    try:
        cases = [c for c in LOAD_PARTS if c in parts]
        if cases:
            load = load_cases(args, work, cases)
        if "upload" in parts:
            upload = upload_part(args, work)
        if "rook" in parts:
            rook = rook_part(args, work)
        if "memory" in parts:
            memory = memory_part(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_tables(load, upload, rook, memory, ["webkvd"] + [name for name, _ in args.also])
    print(f"\nload average at end {os.getloadavg()[0]:.2f} (figures taken above 1 are noisy)")


if __name__ == "__main__":
    main()
