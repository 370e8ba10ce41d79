"""Runs the end-to-end suite against programs that run under an emulator
(ROOK, LARKD and WEBKVD name wrappers that start them), skipping the tests
that cannot hold there, each with its reason printed.

    python3 tests/e2e/run_emulated.py            # every test_*.py here

Ends with the line 'emulated: N passed, N failed, N skipped, N flaky'; the
exit status is 1 when any test failed or erred.  A test that failed and then
passed on its second run counts as passed but is named as flaky, and added
to the file FLAKY_FILE names (when set), so that the caller can tell a test
flaky twice in a row.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# Test id (module.Class.method) -> why it cannot hold under user-mode
# emulation.
SKIPPED = {
    "test_calls.CallTest.test_a_script_without_interpreter_line_runs_under_sh":
        "posix_spawn reports the exec failure (ENOEXEC) through vfork's shared memory, and qemu-user "
        "runs vfork as a plain fork, so the fallback to /bin/sh is never reached",
    # The same limit: a failed exec is never reported to the server, so a
    # program that cannot start looks started and then exits 127.
    "test_api_store_refusals.ScriptStartFailure.test_a_script_that_cannot_start_is_answered_at_once":
        "qemu-user runs posix_spawn's vfork as a plain fork, so the exec failure never reaches the server",
    "test_cgi.ProgramStartFailure.test_a_program_that_cannot_start_leaves_a_notice":
        "qemu-user runs posix_spawn's vfork as a plain fork, so the exec failure never reaches the server",
}


def skip_where_listed(suite):
    """Replaces the listed tests in suite with skips carrying the reasons."""
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            skip_where_listed(item)
            continue
        reason = SKIPPED.get(item.id())
        if reason is not None:
            method = getattr(item, item._testMethodName)
            setattr(item, item._testMethodName, unittest.skip(reason)(method))


# One test module may run this long under emulation; a module that hangs
# (a program that never exits, a socket that never answers) is ended with
# every process it started, reported as failed, and the run goes on.
MODULE_TIME_LIMIT_S = 300


def run_module(name):
    """Runs one test module in this process; returns (passed, failed ids, skipped)."""
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromName(name))
    skip_where_listed(suite)
    for test_id, reason in sorted(SKIPPED.items()):
        if test_id.split(".", 1)[0] == name:
            print("skipping %s: %s" % (test_id, reason), flush=True)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    # A failed subtest is named "module.Class.method [its params]": the
    # method is what runs again, once however many of its subtests failed.
    failed_ids = [t.id() for t, _ in result.failures + result.errors] + \
        [t.id() for t in result.unexpectedSuccesses]
    failed_ids = list(dict.fromkeys(test_id.split(" ", 1)[0] for test_id in failed_ids))
    skipped = len(result.skipped)
    return max(0, result.testsRun - len(failed_ids) - skipped), failed_ids, skipped


def one_module(name):
    """Child side: runs one module, retries its failures once, prints a tally line."""
    passed, failed_ids, skipped = run_module(name)
    # Emulation is many times slower than the machine, and tests that wait on
    # the programs' own time-outs (rook's 2 s socket budget, say) now and then
    # miss one there.  A failed test runs once more; one that passes then is
    # named as flaky, so that a test failing every time still fails the run.
    loader = unittest.TestLoader()
    still_failing = []
    flaky = []
    for test_id in failed_ids:
        print("running again under emulation: %s" % test_id, flush=True)
        again = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(loader.loadTestsFromName(test_id))
        if again.wasSuccessful():
            print("FLAKY under emulation (passed only on its second run): %s" % test_id, flush=True)
            flaky.append(test_id)
            passed += 1
        else:
            print("still failing: %s" % test_id, flush=True)
            still_failing.append(test_id)
    flaky_file = os.environ.get("FLAKY_FILE")
    if flaky_file:
        with open(flaky_file, "a") as f:
            for test_id in flaky:
                f.write(test_id + "\n")
    print("module-tally: %d %d %d %d" % (passed, len(still_failing), skipped, len(flaky)), flush=True)
    return 0 if not still_failing else 1


# How much longer than on the machine itself the tests' time bounds are
# under emulation (support/timing.py reads it).
EMULATED_TIME_SCALE = "4"


def run_in_child(name):
    """Runs one module in its own process group under the time limit; returns its tally."""
    os.environ.setdefault("E2E_TIME_SCALE", EMULATED_TIME_SCALE)
    with tempfile.TemporaryFile(mode="w+") as out:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--one", name],
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        timed_out = False
        try:
            child.wait(timeout=MODULE_TIME_LIMIT_S)
        except subprocess.TimeoutExpired:
            timed_out = True
        # Whatever the module started (servers, stores, emulators) goes with it.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
        out.seek(0)
        text = out.read()
    sys.stdout.write(text)
    tally = [line for line in text.splitlines() if line.startswith("module-tally: ")]
    if timed_out or not tally:
        why = "ran past %d s" % MODULE_TIME_LIMIT_S if timed_out else "ended without a tally (status %s)" % child.returncode
        print("module %s did not finish: %s" % (name, why), flush=True)
        return None
    return tuple(int(n) for n in tally[-1].split()[1:5])


def run_module_bounded(name):
    """A module that did not finish (ran past its limit, or its runner died)
    runs once more as a whole: on a loaded machine one emulated server can
    miss everything.  Only a second such end fails it; a pass then is named
    as flaky, like a test that passed on its second run."""
    tally = run_in_child(name)
    if tally is not None:
        return tally
    print("running the module again under emulation: %s" % name, flush=True)
    tally = run_in_child(name)
    if tally is None:
        print("FAILED module %s: did not finish twice" % name, flush=True)
        return 0, 1, 0, 0
    if tally[1] == 0:
        print("FLAKY module under emulation (finished only on its second run): %s" % name, flush=True)
        flaky_file = os.environ.get("FLAKY_FILE")
        if flaky_file:
            with open(flaky_file, "a") as f:
                f.write("module " + name + "\n")
    return tally


def main():
    sys.path.insert(0, HERE)
    os.chdir(HERE)
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        return one_module(sys.argv[2])
    names = sys.argv[1:] or sorted(f[:-3] for f in os.listdir(HERE)
                                   if f.startswith("test_") and f.endswith(".py"))
    totals = [0, 0, 0, 0]
    for name in names:
        started = time.monotonic()
        tally = run_module_bounded(name)
        print("module %s: %d passed, %d failed, %d skipped, %d flaky in %.0f s"
              % ((name,) + tuple(tally) + (time.monotonic() - started,)), flush=True)
        totals = [a + b for a, b in zip(totals, tally)]
    print("emulated: %d passed, %d failed, %d skipped, %d flaky" % tuple(totals))
    return 0 if totals[1] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
