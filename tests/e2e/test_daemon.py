"""Daemon mode: the launching process exits 0 once the server listens (1,
with the reason, when set-up fails), a detached supervisor runs one server
child at a time and restarts it until SIGUSR1."""

import ctypes
import errno
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from support.timing import wait_until
from support.webkvd_process import (WAIT_S, WEBKVD, Sandbox, busy_port, free_port, http_get,
                                    make_certificate, wait_for_port)

PR_SET_CHILD_SUBREAPER = 36
SYS_PIDFD_GETFD = 438
TCP_LISTEN = "0A"


def become_subreaper():
    """Orphaned descendants (the supervisor once its launcher exits) become
    children of this test process, so their exit status can be read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def stat_of(pid):
    """(ppid, session id) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return int(fields[1]), int(fields[3])


def processes_with(marker):
    """Pids of live processes whose command line holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if marker.encode() in argv and stat_of(int(name)) is not None:
            found.append(int(name))
    return found


def kill_all_with(marker):
    """Kills every process whose command line holds marker, supervisors
    first so that nothing is restarted, and reaps them."""
    pids = processes_with(marker)
    supervisors = [p for p in pids if stat_of(p) and stat_of(p)[1] == p]
    for pid in supervisors + pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while reap(timeout=2) is not None:
        pass


def listening_socket_fd(pid, port):
    """The descriptor number under which process pid holds the socket
    listening on the loopback port, or None."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == TCP_LISTEN:
                inodes.add(fields[9])
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return int(name)
    return None


def copy_of_descriptor(pid, fd):
    """A descriptor of this process for descriptor fd of process pid
    (pidfd_getfd), or None where the system does not allow it."""
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return None
    try:
        got = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        return got if got >= 0 else None
    finally:
        os.close(pidfd)


def reap(pid=-1, timeout=WAIT_S):
    """Waits for a child (any child with -1) to end: (pid, exit code) or None."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if got:
            return got, os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


class DaemonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        self.box = Sandbox()
        # The web root is unique to this test, so it names its processes.
        self.marker = self.box.www

    def tearDown(self):
        kill_all_with(self.marker)
        self.box.cleanup()

    def launch(self, *args, env=None):
        """Starts a daemon; (exit status, standard error) of the launching process."""
        launcher = subprocess.run([WEBKVD, "-d", *args, "-w", self.marker],
                                  env=env if env is not None else self.box.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=WAIT_S)
        return launcher.returncode, launcher.stderr.decode()

    def launch_serving(self, port, *args):
        """Starts a daemon listening on port: its launching process exits 0
        only once the server listens, so a client is served at once, without
        waiting or retrying."""
        status, err = self.launch("-p", f"127.0.0.1:{port}", *args)
        self.assertEqual((status, err), (0, ""))
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 "))

    def supervisor(self):
        for pid in processes_with(self.marker):
            st = stat_of(pid)
            if st and st[1] == pid:
                return pid
        return None

    def child_of(self, supervisor, other_than=None):
        for pid in processes_with(self.marker):
            st = stat_of(pid)
            if st and st[0] == supervisor and pid != other_than:
                return pid
        return None

    def test_detached_supervisor_restarts_a_killed_child(self):
        port = free_port()
        self.launch_serving(port)
        sup = wait_until(self.supervisor)
        self.assertIsNotNone(sup, "no session-leading supervisor")
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{sup}/fd/{fd}"), "/dev/null")
        child = wait_until(lambda: self.child_of(sup))
        self.assertIsNotNone(child)
        self.assertTrue(wait_for_port(port))

        for _ in range(2):
            os.kill(child, signal.SIGKILL)
            new_child = wait_until(lambda: self.child_of(sup, other_than=child))
            self.assertIsNotNone(new_child, "no new child after SIGKILL")
            self.assertTrue(wait_for_port(port))
            child = new_child

    def test_sigusr1_stops_restarting_once_the_child_exits(self):
        port = free_port()
        self.launch_serving(port)
        sup = wait_until(self.supervisor)
        child = wait_until(lambda: self.child_of(sup))

        # A SIGUSR1 that reaches the server child changes nothing.
        os.kill(child, signal.SIGUSR1)
        self.assertTrue(wait_for_port(port))
        os.kill(child, signal.SIGKILL)
        child = wait_until(lambda: self.child_of(sup, other_than=child))
        self.assertIsNotNone(child, "restarting stopped after SIGUSR1 to the child")

        # SIGUSR1 to the supervisor leaves the running child serving...
        os.kill(sup, signal.SIGUSR1)
        self.assertTrue(wait_for_port(port))
        self.assertIsNotNone(stat_of(child))
        self.assertIsNotNone(stat_of(sup))
        # ...and when it exits, the supervisor ends with status 1.
        os.kill(child, signal.SIGTERM)
        self.assertEqual(reap(sup), (sup, 1))
        self.assertEqual(processes_with(self.marker), [])

    def test_sigterm_to_the_supervisor_stops_everything_and_removes_the_pid_file(self):
        """The stop a service manager sends: one SIGTERM to the pid in the pid
        file.  The child stops serving, the supervisor exits 0 and leaves no
        process and no pid file behind."""
        port = free_port()
        pid_file = self.box.path("webkvd.pid")
        status, err = self.launch("-p", f"127.0.0.1:{port}", env=dict(self.box.env, WEBKVD_PID_FILE=pid_file))
        self.assertEqual((status, err), (0, ""))
        sup = wait_until(self.supervisor)
        with open(pid_file) as f:
            self.assertEqual(f.read(), f"{sup}\n")
        child = wait_until(lambda: self.child_of(sup))
        self.assertIsNotNone(child)
        os.kill(sup, signal.SIGTERM)
        self.assertEqual(reap(sup), (sup, 0))
        self.assertTrue(wait_until(lambda: stat_of(child) is None), "the server child is left serving")
        self.assertEqual(processes_with(self.marker), [])
        self.assertFalse(os.path.exists(pid_file))
        self.assertFalse(wait_for_port(port, timeout=0.2))

    def test_pid_file_that_cannot_be_written_fails_the_start(self):
        pid_file = self.box.path("no/dir/webkvd.pid")
        status, err = self.launch("-p", f"127.0.0.1:{free_port()}", env=dict(self.box.env, WEBKVD_PID_FILE=pid_file))
        self.assertEqual(status, 1)
        self.assertEqual(err, f"Error writing pid file: {pid_file}\ncause: {os.strerror(errno.ENOENT)}\n")
        ended = reap()
        self.assertIsNotNone(ended, "supervisor still running")
        self.assertEqual(processes_with(self.marker), [])

    def test_setup_failure_fails_the_start_and_stops_the_supervisor(self):
        """The launching process exits 1 with the failure line and its cause
        on standard error, whatever the log level, and nothing is left
        running: not in a restart loop, not a server behind a failed start."""
        sock, port = busy_port()
        self.addCleanup(sock.close)
        certs = tempfile.mkdtemp(prefix="webkvd-daemon-")
        self.addCleanup(shutil.rmtree, certs, True)
        pem, cert_only, _ = make_certificate(certs)
        missing = self.box.path("none.pem")
        no_dir = self.box.path("no/dir/access.log")
        busy = f"mg_bind(127.0.0.1:{port}) failed\ncause: {os.strerror(errno.EADDRINUSE)}\n"
        cases = [
            # name, arguments, environment, standard error (a callable checks
            # a cause the TLS library words)
            ("address in use", ["-p", f"127.0.0.1:{port}"], {}, busy),
            ("address in use, quiet", ["-l", "4", "-p", f"127.0.0.1:{port}"], {}, busy),
            ("HTTPS address in use after a free HTTP one",
             ["-p", f"127.0.0.1:{free_port()}", "-s", f"127.0.0.1:{port}", "-c", pem], {}, busy),
            ("missing certificate", ["-s", f"127.0.0.1:{free_port()}", "-c", missing], {},
             f"Error loading SSL cert: Invalid SSL cert\ncause: {missing}: {os.strerror(errno.ENOENT)}\n"),
            ("certificate without its key", ["-s", f"127.0.0.1:{free_port()}", "-c", cert_only], {},
             lambda err: err.startswith(f"Error loading SSL cert: Invalid SSL key\ncause: {cert_only}: ")
             and err.count("\n") == 2 and len(err.splitlines()[1]) > len(f"cause: {cert_only}: ")),
            ("access log cannot be opened", ["-p", f"127.0.0.1:{free_port()}"], {"WEBKVD_ACCESS_LOG": no_dir},
             f"Error opening access log: {no_dir}\ncause: {os.strerror(errno.ENOENT)}\n"),
        ]
        for name, args, env, want in cases:
            with self.subTest(name):
                status, err = self.launch(*args, env=dict(self.box.env, **env))
                self.assertEqual(status, 1)
                if callable(want):
                    self.assertTrue(want(err), err)
                else:
                    self.assertEqual(err, want)
                # The only orphan that can reach this process is the supervisor.
                ended = reap()
                self.assertIsNotNone(ended, "supervisor still running")
                self.assertEqual(ended[1], 1)
                self.assertEqual(processes_with(self.marker), [])

    def test_restarted_child_serves_while_a_copy_of_the_listener_is_still_open(self):
        """A server child killed while it starts a script leaves, for a
        moment, the half-started copy holding the listening socket.  Here a
        copy is held on purpose over the restart: the next child must serve
        the address all the same, and the supervisor must keep going."""
        port = free_port()
        self.launch_serving(port)
        sup = wait_until(self.supervisor)
        child = wait_until(lambda: self.child_of(sup))
        fd = listening_socket_fd(child, port)
        self.assertIsNotNone(fd, "the server child holds no listening socket")
        held = copy_of_descriptor(child, fd)
        if held is None:
            self.skipTest("pidfd_getfd is not allowed here")
        self.addCleanup(os.close, held)

        os.kill(child, signal.SIGKILL)
        new_child = wait_until(lambda: self.child_of(sup, other_than=child))
        self.assertIsNotNone(new_child, "no new child after SIGKILL")
        self.assertTrue(http_get(port, "/", timeout=5).startswith(b"HTTP/1.1 "))
        self.assertIsNotNone(stat_of(sup), "the supervisor stopped")
        self.assertIsNotNone(stat_of(new_child))


if __name__ == "__main__":
    unittest.main()
