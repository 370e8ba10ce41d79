#!/usr/bin/env python3
"""Stale backend connections: the error count of browsers behind webkvd
whose backend closes idle connections sooner than webkvd's pool keeps them.

A backend (in this script) closes a connection idle for --idle seconds.  In
the default mode, "crossing", it does so when the next request arrives on
it: the request is read and dropped with a close or a reset and no reply,
as when the backend's close crosses the request on the wire; that race is
rare with a timer and certain here.  Mode "timer" closes on a timer
instead, as a real server does.  --clients keep-alive browsers each send a
GET every 1.0 to 1.2 s for --seconds.  Every request must get 200: the
printed error count is the figure (0 expected).

Usage: bench/proxy_retry_bench.py [--webkvd PATH] [--seconds N] [--clients N]
                                  [--idle S] [--mode crossing|timer]
Needs nothing beyond Python; everything listens on loopback ports picked at
run time.
"""

import argparse
import random
import select
import socket
import struct
import tempfile
import threading
import time

import benchlib

GAP_S = (1.0, 1.2)
READ_BYTES = 64 * 1024
BODY = b"ok"
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY)


class Backend:
    def __init__(self, idle_s, mode):
        self.idle_s = idle_s
        self.mode = mode
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((benchlib.LOOPBACK, 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = 0
        self.dropped = 0
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _close(self, sock, reset):
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def _serve(self, sock):
        buf = b""
        last = None  # when the last reply went
        while True:
            if self.mode == "timer" and last is not None and not buf:
                ready, _, _ = select.select([sock], [], [], self.idle_s)
                if not ready:
                    return self._close(sock, reset=False)
            while b"\r\n\r\n" not in buf:
                try:
                    piece = sock.recv(READ_BYTES)
                except OSError:
                    piece = b""
                if not piece:
                    return sock.close()
                buf += piece
            _, _, buf = buf.partition(b"\r\n\r\n")
            with self.lock:
                self.requests += 1
                stale = self.mode == "crossing" and last is not None and time.monotonic() - last >= self.idle_s
                if stale:
                    self.dropped += 1
                    reset = self.dropped % 2 == 1
            if stale:
                return self._close(sock, reset)
            try:
                sock.sendall(REPLY)
            except OSError:
                return sock.close()
            last = time.monotonic()


def client(port, seconds, tally, lock):
    end = time.monotonic() + seconds
    sock = None
    buf = b""
    while time.monotonic() < end:
        ok = False
        try:
            if sock is None:
                sock = socket.create_connection((benchlib.LOOPBACK, port), timeout=10)
                buf = b""
            sock.sendall(b"GET /x HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n")
            while b"\r\n\r\n" not in buf:
                piece = sock.recv(READ_BYTES)
                if not piece:
                    raise ConnectionError("closed")
                buf += piece
            head, _, buf = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(buf) < length:
                piece = sock.recv(READ_BYTES)
                if not piece:
                    raise ConnectionError("closed")
                buf += piece
            buf = buf[length:]
            ok = head.startswith(b"HTTP/1.1 200 ")
        except (OSError, ValueError):
            pass
        if not ok and sock is not None:
            sock.close()
            sock = None
        with lock:
            tally["requests"] += 1
            tally["errors"] += 0 if ok else 1
        time.sleep(random.uniform(*GAP_S))
    if sock is not None:
        sock.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--webkvd", default=benchlib.DEFAULT_WEBKVD)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--idle", type=float, default=1.0, help="seconds the backend keeps an idle connection")
    ap.add_argument("--mode", choices=("crossing", "timer"), default="crossing")
    args = ap.parse_args()

    backend = Backend(args.idle, args.mode)
    procs = []
    with tempfile.TemporaryDirectory() as workdir:
        try:
            proc, port, _ = benchlib.start_webkvd(args.webkvd, workdir, workdir, backend_port=backend.port)
            procs.append(proc)
            tally = {"requests": 0, "errors": 0}
            lock = threading.Lock()
            threads = [threading.Thread(target=client, args=(port, args.seconds, tally, lock))
                       for _ in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            benchlib.stop(procs)
    print(f"retry case ({args.mode}, backend idle {args.idle:g} s, {args.clients} clients, {args.seconds:g} s): "
          f"errors {tally['errors']} of {tally['requests']} requests; backend dropped {backend.dropped} "
          f"of {backend.requests} requests on stale connections, {backend.connections} connections")


if __name__ == "__main__":
    main()
