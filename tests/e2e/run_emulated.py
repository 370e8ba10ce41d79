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
import sys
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


def main():
    sys.path.insert(0, HERE)
    os.chdir(HERE)
    names = sys.argv[1:] or sorted(f[:-3] for f in os.listdir(HERE)
                                   if f.startswith("test_") and f.endswith(".py"))
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for name in names:
        suite.addTests(loader.loadTestsFromName(name))
    skip_where_listed(suite)
    for test_id, reason in sorted(SKIPPED.items()):
        if test_id.split(".", 1)[0] in names:
            print("skipping %s: %s" % (test_id, reason), flush=True)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed_ids = [t.id() for t, _ in result.failures + result.errors] + \
        [t.id() for t in result.unexpectedSuccesses]
    skipped = len(result.skipped)
    passed = result.testsRun - len(failed_ids) - skipped
    # Emulation is many times slower than the machine, and tests that wait on
    # the programs' own time-outs (rook's 2 s socket budget, say) now and then
    # miss one there.  A failed test runs once more; one that passes then is
    # named, so that a test failing every time still fails the run.
    # Such a test is flaky, and said to be: the caller fails when the same
    # test is flaky on two runs in a row.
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
            still_failing.append(test_id)
    flaky_file = os.environ.get("FLAKY_FILE")
    if flaky_file:
        with open(flaky_file, "a") as f:
            for test_id in flaky:
                f.write(test_id + "\n")
    print("emulated: %d passed, %d failed, %d skipped, %d flaky" % (passed, len(still_failing), skipped, len(flaky)))
    return 0 if not still_failing else 1


if __name__ == "__main__":
    sys.exit(main())
