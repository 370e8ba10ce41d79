"""Time bounds of the end-to-end tests on a slower machine.

E2E_TIME_SCALE (default 1) stretches the margins that tests allow on top of
the time a rule fixes: the emulated ARM run sets it, since a program under
qemu-user starts and runs several times slower than on the machine.  The
rule's own figure (200 ms, 50 ms) stays in each test as it is; only the
allowance for a slow machine grows.
"""

import os
import time

TIME_SCALE = max(1.0, float(os.environ.get("E2E_TIME_SCALE", "1") or "1"))


def margin(seconds):
    """A margin for a loaded machine, stretched on a slow one."""
    return seconds * TIME_SCALE


# Longest a test waits for something that is bound to happen; reaching it is
# a failure, never the normal way through, so it is generous.
WAIT_S = 20.0
# Between two looks at something a test waits for.
POLL_S = 0.02


def wait_until(predicate, timeout=WAIT_S, poll=POLL_S):
    """Polls predicate until it holds or the time is up (stretched on a slow
    machine); returns its last value.  For waits on an event that leaves no
    signal to block on (a file appearing, a process ending, a count reached)
    instead of a sleep of a guessed length."""
    deadline = time.monotonic() + margin(timeout)
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(poll)
