"""Time bounds of the end-to-end tests on a slower machine.

E2E_TIME_SCALE (default 1) stretches the margins that tests allow on top of
the time a rule fixes: the emulated ARM run sets it, since a program under
qemu-user starts and runs several times slower than on the machine.  The
rule's own figure (200 ms, 50 ms) stays in each test as it is; only the
allowance for a slow machine grows.
"""

import os

TIME_SCALE = max(1.0, float(os.environ.get("E2E_TIME_SCALE", "1") or "1"))


def margin(seconds):
    """A margin for a loaded machine, stretched on a slow one."""
    return seconds * TIME_SCALE
