"""Helpers shared by the benchmarks under bench/: loopback ports, starting
webkvd and nginx in a temporary folder (never the system service), the
process figures read from /proc (CPU time, RSS), wrk runs and their
latency figures, and stopping what was started.

The scripts import it from their own folder (python puts a script's folder
first on the module path), so nothing needs installing.
"""

import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WEBKVD = os.path.join(HERE, "..", "build", "webkvd", "webkvd")
LOOPBACK = "127.0.0.1"
START_WAIT_S = 10.0
POLL_S = 0.05
STOP_WAIT_S = 5.0
RSS_SAMPLE_S = 0.02
FD_HEADROOM = 64
CERT_DAYS = "2"
CERT_SUBJECT = "/CN=localhost"
TIME_UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0}

# Debian packages of the peer programs and measuring tools, by command.
PACKAGE_OF = {
    "nginx": "nginx-light",
    "wrk": "wrk",
    "curl": "curl",
    "openssl": "openssl",
    "hyperfine": "hyperfine",
    "perf": "linux-perf",
    "strace": "strace",
    "taskset": "util-linux",
    "c++": "g++",
}

# nginx's temporary folders all go under the run's folder, so that it never
# touches the system's.
NGINX_COMMON = """
worker_processes 1; daemon off; master_process off;
pid {dir}/{name}.pid; error_log {dir}/{name}.err warn;
events {{ worker_connections 4096; }}
"""
NGINX_TEMP_PATHS = ("client_body_temp_path {dir}/{name}-t1; proxy_temp_path {dir}/{name}-t2; "
                    "fastcgi_temp_path {dir}/{name}-t3; uwsgi_temp_path {dir}/{name}-t4; "
                    "scgi_temp_path {dir}/{name}-t5;")


def require(tools, install=False):
    """Exits naming the Debian packages of missing tools, or installs them."""
    missing = [t for t in tools if shutil.which(t) is None]
    if not missing:
        return
    packages = sorted({PACKAGE_OF.get(t, t) for t in missing})
    if install:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *packages], env=env, check=True)
        return
    sys.exit(f"missing {', '.join(missing)}: run scripts/setup --bench "
             f"(or apt-get install {' '.join(packages)})")


def raise_fd_limit(connections):
    """Room for this many connections on both ends; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * connections + FD_HEADROOM
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def can_connect(port):
    try:
        socket.create_connection((LOOPBACK, port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for_port(port, proc=None):
    deadline = time.monotonic() + START_WAIT_S
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            sys.exit(f"{proc.args[0]} exited with {proc.returncode} before listening on port {port}")
        if can_connect(port):
            return
        time.sleep(POLL_S)
    sys.exit(f"nothing listens on port {port}")


def pinned(argv, cpu):
    """argv run on one core (taskset execs it, so the pid stays the program's)."""
    return argv if cpu is None else ["taskset", "-c", str(cpu), *argv]


def make_pem(workdir):
    """A self-signed certificate and its key in one PEM file."""
    key, crt, pem = (os.path.join(workdir, n) for n in ("key.pem", "crt.pem", "server.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", CERT_DAYS, "-subj", CERT_SUBJECT], check=True, capture_output=True)
    with open(pem, "w") as out:
        for part in (crt, key):
            with open(part) as f:
                out.write(f.read())
    return pem


def nginx_conf(workdir, name, http_block, **values):
    """A whole nginx.conf: one worker in the foreground, files under workdir.
    http_block is the inside of http { } with {dir}, {name} and values."""
    text = NGINX_COMMON + "http {{\n  " + NGINX_TEMP_PATHS + "\n" + http_block + "\n}}\n"
    return text.format(dir=workdir, name=name, **values)


def start_nginx(workdir, name, http_block, ports=("port",), cpu=None, **values):
    """nginx with its own config under workdir; loopback ports picked here and
    filled in under the names given.  Returns (process, {name: port})."""
    picked = {p: free_port() for p in ports}
    conf = os.path.join(workdir, f"{name}.conf")
    with open(conf, "w") as f:
        f.write(nginx_conf(workdir, name, http_block, **picked, **values))
    proc = subprocess.Popen(pinned(["nginx", "-p", workdir, "-c", conf], cpu), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for port in picked.values():
        wait_for_port(port, proc)
    return proc, picked


def webkvd_env(workdir):
    """Store socket, scripts and upload folder of a webkvd run, all in workdir."""
    return dict(os.environ, LARKD_SOCKET=os.path.join(workdir, "larkd.sock"),
                WEBKVD_SCRIPTS_DIR=os.path.join(workdir, "scripts"),
                WEBKVD_UPLOAD_DIR=os.path.join(workdir, "upload") + "/")


def start_webkvd(path, workdir, root, pem=None, backend_port=None, cpu=None, env=None):
    """webkvd on HTTP, on HTTPS too when a certificate file is given, and with
    -r to a backend when its port is given.  Returns (process, port, tls_port)."""
    port, tls_port = free_port(), free_port()
    args = [path, "-p", f"{LOOPBACK}:{port}", "-w", root]
    if pem:
        args += ["-s", f"{LOOPBACK}:{tls_port}", "-c", pem]
    if backend_port:
        args += ["-r", f"{LOOPBACK}:{backend_port}"]
    proc = subprocess.Popen(pinned(args, cpu), env=env or webkvd_env(workdir), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for_port(port, proc)
    if pem:
        wait_for_port(tls_port, proc)
    return proc, port, (tls_port if pem else None)


def stop(procs):
    """Stops the processes started here, by their own pid, newest first."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in reversed(procs):
        try:
            p.wait(timeout=STOP_WAIT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# ---- figures from /proc ------------------------------------------------------

def cpu_seconds(pid):
    """User plus system time of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 11 and 12 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def peak_rss_kib(pid):
    return status_kib(pid, "VmHWM")


def peak_rss_while(pid, work):
    """Runs work() while sampling the RSS of pid; returns (result, peak KiB)."""
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], rss_kib(pid))
            except OSError:
                return
            time.sleep(RSS_SAMPLE_S)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    try:
        result = work()
    finally:
        done.set()
        t.join()
    return result, peak[0]


def closed_by_peer(s):
    """True when the peer has closed s (a read would end at once)."""
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


def idle_memory(pid, port, connections, settle_s):
    """RSS (KiB) idle and with that many idle connections open."""
    time.sleep(settle_s)
    idle = rss_kib(pid)
    socks = []
    try:
        for _ in range(connections):
            socks.append(socket.create_connection((LOOPBACK, port)))
        time.sleep(settle_s)
        busy = rss_kib(pid)
        # A connection the server refused (closed) costs it nothing: the
        # figure would flatter it.
        held = sum(1 for s in socks if not closed_by_peer(s))
        if held < connections:
            print(f"warning: the server held {held} of {connections} idle connections", file=sys.stderr)
    finally:
        for s in socks:
            s.close()
    return idle, busy


# ---- wrk -------------------------------------------------------------------------

class wrk_result:
    def __init__(self, out):
        self.text = out
        self.rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        self.requests = int(re.search(r"(\d+) requests in", out).group(1))
        self.latency_ms = {}
        for m in re.finditer(r"^\s+(\d+)(?:\.0+)?%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
            self.latency_ms[m.group(1)] = float(m.group(2)) * TIME_UNITS_MS[m.group(3)]
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
        self.errors = errors.group(0) if errors else ""

    @property
    def p50(self):
        return self.latency_ms.get("50")

    @property
    def p99(self):
        return self.latency_ms.get("99")


def wrk(url, seconds, connections, threads=1, headers=(), script=None, cpu=None):
    """One wrk run with its latency distribution."""
    args = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
    for h in headers:
        args += ["-H", h]
    if script:
        args += ["-s", script]
    out = subprocess.run(pinned(args + [url], cpu), capture_output=True, text=True, check=True).stdout
    return wrk_result(out)


def download(url, expected_bytes):
    """MB/s of one download with curl (body discarded)."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}", url],
                         capture_output=True, text=True, check=True).stdout
    size, speed = out.split()
    if int(float(size)) != expected_bytes:
        sys.exit(f"download of {url} ended after {size} bytes")
    return float(speed) / 1e6
