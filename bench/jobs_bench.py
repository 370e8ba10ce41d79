#!/usr/bin/env python3
"""Jobs benchmark: the memory of webkvd holding many kept results (they are
files; only a small index is in memory), and the CPU webkvd spends per
script call with a methods file against without one.

    bench/jobs_bench.py [BUILD_DIR] [KEPT] [CALLS] [PAIRS]
        (defaults: build, 10000 kept results of 4 KiB, 2000 calls per run,
        5 pairs of CPU runs)

Targets: RSS with 10000 kept 4 KiB results at most 48 MiB; the added CPU
per call with a methods file at most 5 %.  The CPU runs alternate, without
a methods file then with one, PAIRS times, so that a slow spell of the
machine weighs on both sides; each pair gives a ratio, and the figure is
the median.  Figures go to standard output; bench/README.md keeps the
recorded ones.  Small arguments make a quick smoke run
(bench/jobs_bench.py build 50 50 1).
"""

import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading

from benchlib import cpu_seconds, rss_kib, start_webkvd, stop, webkvd_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
KEPT = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
CALLS = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
PAIRS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
RESULT_BYTES = 4096
IN_FLIGHT = 32
KEEP_S = 3600
RSS_TARGET_MIB = 48
CPU_TARGET_PERCENT = 5
REPLY_WAIT_S = 30
KIB_PER_MIB = 1024
MS_PER_S = 1000
NS_PER_S = 1e9
PERCENT = 100
# Limits high enough that the benchmark's own calls are never refused.
OPEN_LIMITS = {"WEBKVD_SCRIPT_RATE": "1000000", "WEBKVD_MAX_SCRIPTS": "1000",
               "WEBKVD_SCRIPTS_PER_ADDRESS": "1000"}

# Waits until the benchmark has posted its result, so that the answer is
# the posted text (4 KiB), then exits.
HOLDER = "#!/bin/sh\nsleep 0.3\n"
# Posts "ok" for its call itself, over bash's /dev/tcp (no client program
# to start), and exits.  The port is in the file "port" of the work folder.
POSTER = """#!/bin/bash
read -r port < "$(dirname "$0")/../port"
exec 3<>/dev/tcp/127.0.0.1/$port
printf 'POST /_resp/%s HTTP/1.1\\r\\nHost: b\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nok' "$1" >&3
cat <&3 >/dev/null
"""


def cpu_time(pid):
    """Seconds pid has run on a CPU, to the nanosecond where the kernel
    keeps scheduler figures (/proc/PID/schedstat), else in clock ticks."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / NS_PER_S
    except (OSError, ValueError, IndexError):
        return cpu_seconds(pid)


def request(port, method, path, body=b""):
    """One request on its own connection; the whole reply once it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT_S) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: b\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return data
            data += piece


def call_json(method, call_id):
    return ('{"method":"%s","id":%d}' % (method, call_id)).encode()


def in_parallel(n, work):
    """work(i) for i in range(n), IN_FLIGHT at a time."""
    next_i = [0]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                i = next_i[0]
                next_i[0] += 1
            if i >= n:
                return
            work(i)

    threads = [threading.Thread(target=worker) for _ in range(IN_FLIGHT)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def workdir_with(scripts):
    work = tempfile.mkdtemp(prefix="jobs-bench-")
    for d in ("scripts", "upload", "www"):
        os.makedirs(os.path.join(work, d))
    for name, text in scripts.items():
        path = os.path.join(work, "scripts", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return work


# The default WEBKVD_RESULT_DIR is under /run, a tmpfs on Debian: the kept
# answers go to a tmpfs here too where there is one, so that the figure is
# the server's cost on a device rather than a disk file system's.
TMPFS = "/dev/shm"


def results_dir(work):
    if os.path.isdir(TMPFS) and os.access(TMPFS, os.W_OK):
        return tempfile.mkdtemp(prefix="jobs-bench-results-", dir=TMPFS)
    return os.path.join(work, "results")


def kept_on_disk(results):
    """Kept results in the directory: records of the segment files ("s1",
    ...; each begins with its header's "kept3 ", which the benchmark's texts
    never hold), and one-answer files of the earlier forms ("r<id>")."""
    count = 0
    for name in os.listdir(results):
        if name.startswith("r"):
            count += 1
        elif name.startswith("s"):
            with open(os.path.join(results, name), "rb") as f:
                count += f.read().count(b"kept3 ")
    return count


def kept_rss():
    """RSS of webkvd once KEPT results of RESULT_BYTES are kept."""
    work = workdir_with({"hold": HOLDER})
    methods = os.path.join(work, "methods")
    with open(methods, "w") as f:
        f.write(f"hold keep={KEEP_S}\n")
    results = results_dir(work)
    env = dict(webkvd_env(work), WEBKVD_METHODS=methods, WEBKVD_RESULT_DIR=results,
               WEBKVD_RESULT_MAX=str(KEPT), WEBKVD_RESULT_BYTES=str(KEPT * RESULT_BYTES * 2), **OPEN_LIMITS)
    procs = []
    try:
        proc, port, _ = start_webkvd(os.path.join(BUILD, "webkvd", "webkvd"), work, os.path.join(work, "www"),
                                     env=env)
        procs.append(proc)
        start_kib = rss_kib(proc.pid)
        text = b"r" * RESULT_BYTES

        def one(i):
            call_id = i + 1
            with socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT_S) as s:
                body = call_json("hold", call_id)
                s.sendall(b"POST /_api/ HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                s.recv(256)  # the head: the call is recorded
                request(port, "POST", f"/_resp/{call_id}", text)
                while s.recv(65536):
                    pass

        in_parallel(KEPT, one)
        kept = kept_on_disk(results)
        return start_kib, rss_kib(proc.pid), kept
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(results, ignore_errors=True)


def cpu_per_call(with_methods):
    """webkvd's CPU milliseconds per call of a script that posts its result."""
    work = workdir_with({"post": POSTER})
    env = dict(webkvd_env(work), **OPEN_LIMITS)
    results = results_dir(work)
    if with_methods:
        methods = os.path.join(work, "methods")
        with open(methods, "w") as f:
            f.write("post keep=60\n")
        env.update(WEBKVD_METHODS=methods, WEBKVD_RESULT_DIR=results)
    procs = []
    try:
        proc, port, _ = start_webkvd(os.path.join(BUILD, "webkvd", "webkvd"), work, os.path.join(work, "www"),
                                     env=env)
        procs.append(proc)
        with open(os.path.join(work, "port"), "w") as f:
            f.write(f"{port}\n")
        before = cpu_time(proc.pid)
        failed = [0]

        def one(i):
            reply = request(port, "POST", "/_api/", call_json("post", i + 1))
            if b'"ok"' not in reply:
                failed[0] += 1

        in_parallel(CALLS, one)
        used = cpu_time(proc.pid) - before
        return used * MS_PER_S / CALLS, failed[0]
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(results, ignore_errors=True)


def added_percent(plain_ms, jobs_ms):
    return (jobs_ms - plain_ms) / plain_ms * PERCENT if plain_ms > 0 else 0.0


def main():
    start_kib, kib, kept = kept_rss()
    print(f"kept results: {kept} of {RESULT_BYTES} bytes; webkvd RSS {kib / KIB_PER_MIB:.1f} MiB "
          f"(at start {start_kib / KIB_PER_MIB:.1f} MiB; target <= {RSS_TARGET_MIB} MiB)")
    plain, jobs, added, failed = [], [], [], [0, 0]
    for i in range(PAIRS):
        plain_ms, plain_failed = cpu_per_call(False)
        jobs_ms, jobs_failed = cpu_per_call(True)
        plain.append(plain_ms)
        jobs.append(jobs_ms)
        added.append(added_percent(plain_ms, jobs_ms))
        failed[0] += plain_failed
        failed[1] += jobs_failed
        print(f"CPU per call, pair {i + 1} of {PAIRS}: {plain_ms:.4f} ms without a methods file, "
              f"{jobs_ms:.4f} ms with one ({added[-1]:+.1f} %)")
    plain_median, jobs_median = statistics.median(plain), statistics.median(jobs)
    print(f"CPU per call, medians of {PAIRS} runs: {plain_median:.4f} ms without a methods file, "
          f"{jobs_median:.4f} ms with one ({added_percent(plain_median, jobs_median):+.1f} %); "
          f"added per pair {', '.join(f'{a:+.1f}' for a in added)} %, median "
          f"{statistics.median(added):+.1f} % (target <= {CPU_TARGET_PERCENT} %); "
          f"calls without their answer: {failed[0]} / {failed[1]}")


if __name__ == "__main__":
    main()
