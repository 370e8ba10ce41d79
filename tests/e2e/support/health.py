"""What a fault test checks about the webkvd process afterwards: it is alive,
its descriptors are back to their idle count, it has no zombie children."""

import os

from support.timing import WAIT_S, wait_until


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def waiting_for_events(pid):
    """True while the process sleeps in epoll_wait."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read().strip() == "do_epoll_wait"
    except OSError:
        return False


def idle_fd_count(pid):
    """The descriptor count of an idle server. Its set-up ends a moment after
    the start-up lines (the signal handling opens a pipe then), so the count
    is taken once the event loop waits; a slow (emulated) start would
    otherwise be counted half-way."""
    if not settle(lambda: waiting_for_events(pid)):
        raise AssertionError("webkvd (pid %d) never waited for events" % pid)
    return fd_count(pid)


def fd_targets(pid):
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(fd + " -> " + os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return out


def sanitized_build():
    """True for a build with AddressSanitizer: it keeps freed memory in
    quarantine, so memory figures say nothing there."""
    cache = os.path.join(os.environ.get("BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "WEBKVD_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    """(pid, state) of every child process of pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append((int(name), fields[0]))
    return found


def zombies(pid):
    return [c for c, state in children(pid) if state == "Z"]


def settle(predicate, timeout=WAIT_S):
    """Polls predicate until it holds or the time is up; returns its last value."""
    return wait_until(predicate, timeout)


def assert_idle(test, proc, idle_fds):
    """The process runs, its descriptors return to idle_fds, no zombies."""
    pid = proc.pid
    test.assertIsNone(proc.poll(), "webkvd exited")
    settle(lambda: fd_count(pid) <= idle_fds)
    test.assertLessEqual(fd_count(pid), idle_fds, fd_targets(pid))
    # Wait for every child to be gone, not only for no zombie: a script that
    # has just posted its result is still running and becomes a zombie a
    # moment later, until the server's next reaping.
    settle(lambda: not children(pid))
    test.assertEqual(zombies(pid), [])
