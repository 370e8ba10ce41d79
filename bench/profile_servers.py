#!/usr/bin/env python3
"""Profiles of webkvd and nginx on the cases of vs_nginx.py, side by side.

  --tool strace (default): system calls per request.  `strace -c -f` is
      attached to each server process for one wrk run and the counts are
      divided by the requests wrk completed.  strace slows the servers down a
      great deal, so only the counts mean anything here, not the rates.
  --tool perf: where the CPU time goes.  `perf record -e cpu-clock` (a
      software event: it works where the hardware counters are not offered,
      as in most virtual machines) samples each server for one wrk run; the
      shares per library and the top functions are printed.

Usage: bench/profile_servers.py [--tool strace|perf] [--build DIR] [--seconds N]
                                [--cases http,https,proxy] [--also NAME=PATH]
Needs strace or perf (Debian's linux-perf) besides what vs_nginx.py needs.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import benchlib
import vs_nginx

STRACE_ATTACH_S = 0.5
PERF_EVENT = "cpu-clock"
PERF_TOP_SYMBOLS = 25
PERF_MIN_PERCENT = "0.3"
# A call made less often than this per request is left out of the table.
SHOWN_MIN_PER_REQUEST = 0.05
SUMMARY_ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+)?\s*(\w+)\s*$")


def parse_summary(path):
    """{syscall: (calls, errors)} from an strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            m = SUMMARY_ROW.match(line)
            if m and m.group(3) != "total":
                counts[m.group(3)] = (int(m.group(1)), int(m.group(2) or 0))
    return counts


def traced_run(srv, case, seconds, script, work):
    out = os.path.join(work, f"strace-{srv.name}-{case}.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(srv.proc.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(STRACE_ATTACH_S)
    r = wrk_for(srv, case, seconds, script)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    return parse_summary(out), r.requests


def wrk_for(srv, case, seconds, script):
    headers = [] if case == "proxy" else [vs_nginx.CONNECTION_CLOSE]
    return benchlib.wrk(srv.urls[case], seconds, vs_nginx.CONNECTIONS, vs_nginx.WRK_THREADS, headers=headers,
                        script=script if case == "proxy" else None, cpu=vs_nginx.WRK_CPU)


def perf_run(srv, case, seconds, script, work):
    """perf samples of one wrk run; prints the shares per library and the top functions."""
    data = os.path.join(work, f"perf-{srv.name}-{case}.data")
    recorder = subprocess.Popen(["perf", "record", "-q", "-e", PERF_EVENT, "-p", str(srv.proc.pid), "-o", data],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(STRACE_ATTACH_S)
    r = wrk_for(srv, case, seconds, script)
    recorder.send_signal(signal.SIGINT)
    recorder.wait()
    print(f"\n{vs_nginx.CASE_TITLES[case]}: {srv.name}, {r.requests} requests, {r.rps:.0f} req/s under perf")
    for sort in ("dso", "dso,sym"):
        out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                              "--percent-limit", PERF_MIN_PERCENT], capture_output=True, text=True).stdout
        rows = [line for line in out.splitlines() if line.strip() and not line.startswith("#")]
        for line in rows[:PERF_TOP_SYMBOLS]:
            print("   " + line.rstrip())
        print()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(vs_nginx.ROOT, "build"))
    ap.add_argument("--webkvd")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--cases", default=",".join(vs_nginx.LOAD_PARTS))
    ap.add_argument("--tool", choices=("strace", "perf"), default="strace")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                    help="another webkvd build profiled beside the first")
    args = ap.parse_args()
    args.webkvd = args.webkvd or os.path.join(args.build, "webkvd", "webkvd")
    args.also = [tuple(a.split("=", 1)) for a in args.also]
    cases = [c for c in args.cases.split(",") if c]
    if set(cases) - set(vs_nginx.LOAD_PARTS):
        sys.exit(f"cases are {', '.join(vs_nginx.LOAD_PARTS)}")
    benchlib.require(("nginx", "wrk", "openssl", "taskset", args.tool))
    work = tempfile.mkdtemp(prefix="profile-")
    try:
        script = vs_nginx.empty_body_script(work)
        servers, procs = vs_nginx.start_servers(args, work)
        try:
            for case in cases:
                if args.tool == "perf":
                    for srv in servers:
                        perf_run(srv, case, args.seconds, script, work)
                    continue
                per = {}
                for srv in servers:
                    counts, requests = traced_run(srv, case, args.seconds, script, work)
                    per[srv.name] = ({name: (c / requests, e / requests) for name, (c, e) in counts.items()},
                                     requests)
                names = sorted({n for got, _ in per.values() for n, (c, _) in got.items()
                                if c >= SHOWN_MIN_PER_REQUEST},
                               key=lambda n: -max(per[s][0].get(n, (0, 0))[0] for s in per))
                print(f"\n{vs_nginx.CASE_TITLES[case]}: system calls per request "
                      f"(failed ones in brackets; {', '.join(f'{s} {r} requests' for s, (_, r) in per.items())})")
                print(f"| call | {' | '.join(per)} |")
                print("|---|" + "---:|" * len(per))
                for n in names:
                    cells = []
                    for s in per:
                        c, e = per[s][0].get(n, (0, 0))
                        cells.append(f"{c:.2f}" + (f" ({e:.2f})" if e >= SHOWN_MIN_PER_REQUEST else ""))
                    print(f"| {n} | {' | '.join(cells)} |")
                totals = [sum(c for c, _ in per[s][0].values()) for s in per]
                print(f"| total | {' | '.join(f'{t:.2f}' for t in totals)} |", flush=True)
        finally:
            benchlib.stop(procs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
