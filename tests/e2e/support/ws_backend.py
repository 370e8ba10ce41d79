"""A WebSocket echo backend and a WebSocket client, written by hand (the
handshake and the frames are small), for the proxy's tunnel tests.

The backend answers on any path:
  /ws...      a WebSocket handshake (101), then echoes every data frame;
              a text "push N" is answered with N frames "pushed i";
              a text "stall S" stops reading for S seconds;
              a text "bye" is answered with a close frame and the close;
  /refuse     403 with a body, whatever the request asked for;
  /switch     101 to another protocol (h2c), asked for or not;
  anything    200 with "plain" and a Content-Length.
It records every request head with the id of its connection, and which
connections the proxy closed."""

import base64
import hashlib
import os
import socket
import struct
import threading
import time

WAIT_S = 20.0
READ_BYTES = 64 * 1024
# The WebSocket protocol's fixed key suffix for Sec-WebSocket-Accept.
ACCEPT_SUFFIX = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x1, 0x2, 0x8, 0x9, 0xA
CLOSE_NORMAL = 1000


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("latin-1") + ACCEPT_SUFFIX).digest()).decode()


def frame(opcode, payload, mask):
    """One final frame; masked as a client must send it."""
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 1 << 16:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class FrameReader:
    """Frames from a socket; recv is the socket's, buf what it read beyond."""

    def __init__(self, recv, buf=b""):
        self.recv = recv
        self.buf = buf

    def _exact(self, n):
        while len(self.buf) < n:
            piece = self.recv(READ_BYTES)
            if not piece:
                raise EOFError
            self.buf += piece
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next(self):
        """(opcode, payload) of the next frame, unmasked."""
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exact(8))[0]
        key = self._exact(4) if b1 & 0x80 else None
        payload = self._exact(n)
        if key:
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        return b0 & 0x0F, payload


class Head:
    def __init__(self, conn_id, raw):
        self.conn_id = conn_id
        lines = raw.decode("latin-1").split("\r\n")
        self.method, self.target, self.proto = lines[0].split(" ", 2)
        self.headers = [(n, v.strip()) for n, _, v in (l.partition(":") for l in lines[1:] if l)]

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class EchoBackend:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.heads = []
        self.closed_ids = set()   # connections whose peer (the proxy) closed them
        self.socks = []
        self.changed = threading.Condition()
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def wait_closed(self, conn_id, timeout=WAIT_S):
        with self.changed:
            return self.changed.wait_for(lambda: conn_id in self.closed_ids, timeout)

    def seen(self):
        with self.changed:
            return list(self.heads)

    def connection_count(self):
        with self.changed:
            return len(self.socks)

    def stop(self):
        self.stopping = True
        self.listener.close()
        with self.changed:
            for s in self.socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                conn_id = len(self.socks)
                self.socks.append(sock)
            threading.Thread(target=self._serve, args=(conn_id, sock), daemon=True).start()

    def _closed(self, conn_id):
        with self.changed:
            self.closed_ids.add(conn_id)
            self.changed.notify_all()

    def _serve(self, conn_id, sock):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    piece = sock.recv(READ_BYTES)
                    if not piece:
                        raise EOFError
                    buf += piece
                raw, _, buf = buf.partition(b"\r\n\r\n")
                head = Head(conn_id, raw)
                with self.changed:
                    self.heads.append(head)
                    self.changed.notify_all()
                buf = buf[int(head.header("Content-Length") or 0):]
                path = head.target.split("?")[0]
                if path == "/refuse":
                    body = b"not here"
                    sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                elif path == "/switch":
                    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n")
                    return self._drain(conn_id, sock)
                elif path.startswith("/ws") and (head.header("Upgrade") or "").lower() == "websocket":
                    key = head.header("Sec-WebSocket-Key") or ""
                    sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  f"Sec-WebSocket-Accept: {accept_value(key)}\r\n"
                                  "Sec-WebSocket-Protocol: console\r\n\r\n").encode("latin-1"))
                    return self._echo(conn_id, sock, buf)
                else:
                    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain")
        except (EOFError, ConnectionError):
            self._closed(conn_id)
        except OSError:
            pass

    def _drain(self, conn_id, sock):
        while sock.recv(READ_BYTES):
            pass
        self._closed(conn_id)

    def _echo(self, conn_id, sock, buf):
        reader = FrameReader(sock.recv, buf)
        try:
            while True:
                op, payload = reader.next()
                if op == OP_CLOSE:
                    sock.sendall(frame(OP_CLOSE, payload, mask=False))
                    continue  # the proxy's close of the connection follows
                if op == OP_PING:
                    sock.sendall(frame(OP_PONG, payload, mask=False))
                elif op == OP_TEXT and payload.startswith(b"push "):
                    for i in range(int(payload[5:])):
                        sock.sendall(frame(OP_TEXT, b"pushed %d" % i, mask=False))
                elif op == OP_TEXT and payload.startswith(b"stall "):
                    time.sleep(float(payload[6:]))
                elif op == OP_TEXT and payload == b"bye":
                    sock.sendall(frame(OP_CLOSE, struct.pack("!H", CLOSE_NORMAL), mask=False))
                    sock.close()
                    return
                else:
                    sock.sendall(frame(op, payload, mask=False))
        except (EOFError, ConnectionError):
            self._closed(conn_id)


class WsClient:
    """A browser's WebSocket over a raw (or TLS) connection to webkvd."""

    def __init__(self, sock):
        self.sock = sock
        self.reader = None

    def handshake(self, path="/ws", host="localhost", extra=()):
        """Sends the upgrade request; returns (status line, headers dict with
        lower-case names) of the reply, and the key sent."""
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Connection: Upgrade", "Upgrade: websocket",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: console",
                 *extra]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        return self.read_head() + (key,)

    def read_head(self):
        buf = b""
        while b"\r\n\r\n" not in buf:
            piece = self.sock.recv(READ_BYTES)
            if not piece:
                raise EOFError("closed before a reply head")
            buf += piece
        raw, _, rest = buf.partition(b"\r\n\r\n")
        self.reader = FrameReader(self.sock.recv, rest)
        lines = raw.decode("latin-1").split("\r\n")
        headers = {}
        for l in lines[1:]:
            n, _, v = l.partition(":")
            headers.setdefault(n.strip().lower(), v.strip())
        return lines[0], headers

    def send(self, payload, opcode=OP_TEXT):
        self.sock.sendall(frame(opcode, payload, mask=True))

    def recv(self):
        return self.reader.next()

    def closed(self):
        """True when the connection ends with nothing more to read."""
        try:
            return self.sock.recv(1) == b"" and not self.reader.buf
        except ConnectionResetError:
            return True
