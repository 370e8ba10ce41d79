"""The example backend: static pages from www/ and a minimal login that
webkvd's access check asks (WEBKVD_AUTH_URL=/login/check).

  POST /login         user and password from the form; sets the session
                      cookie and goes back to `next` (a local path)
  GET  /login/check   204 for a live session cookie, 401 otherwise
  POST /logout        ends the session, clears the cookie

Sessions live in memory; the one account is DEMO_USER / DEMO_PASSWORD.
A sketch of a device's login, not a model of a secure one.
"""

import hmac
import http.server
import os
import secrets
import sys
import threading
import urllib.parse

DEMO_USER = os.environ.get("DEMO_USER", "admin")
DEMO_PASSWORD = os.environ.get("DEMO_PASSWORD", "device")
COOKIE = "session"
LOGIN_PAGE = "/login.html"
CHECK_PATH = "/login/check"
MAX_FORM_BYTES = 4096
MAX_SESSIONS = 100
CHALLENGE = f'Cookie realm="device", form="{LOGIN_PAGE}"'
WWW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "www")

sessions = set()
sessions_lock = threading.Lock()


def local_path(target):
    """target when it names a path of this server, else the device page."""
    if target.startswith("/") and not target.startswith("//") and "\\" not in target:
        return target
    return "/index.html"


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so that webkvd can reuse its links

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=WWW, **kwargs)

    def session(self):
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE:
                return value
        return None

    def logged_in(self):
        with sessions_lock:
            return self.session() in sessions

    def answer(self, status, headers=(), body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_FORM_BYTES:
            return None
        return urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path == CHECK_PATH:
            if self.logged_in():
                return self.answer(204)
            return self.answer(401, [("WWW-Authenticate", CHALLENGE), ("Content-Type", "text/plain")],
                               b"Log in at " + LOGIN_PAGE.encode() + b"\n")
        return super().do_GET()

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        form = self.form()
        if form is None:
            return self.answer(413)
        if path == "/login":
            target = local_path((form.get("next") or ["/index.html"])[0])
            user = (form.get("user") or [""])[0]
            password = (form.get("password") or [""])[0]
            if not (hmac.compare_digest(user, DEMO_USER) and hmac.compare_digest(password, DEMO_PASSWORD)):
                again = LOGIN_PAGE + "?failed=1&next=" + urllib.parse.quote(target, safe="")
                return self.answer(303, [("Location", again)])
            token = secrets.token_urlsafe(24)
            with sessions_lock:
                if len(sessions) >= MAX_SESSIONS:
                    sessions.pop()
                sessions.add(token)
            cookie = f"{COOKIE}={token}; Path=/; HttpOnly; SameSite=Strict"
            return self.answer(303, [("Set-Cookie", cookie), ("Location", target)])
        if path == "/logout":
            with sessions_lock:
                sessions.discard(self.session())
            cookie = f"{COOKIE}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"
            return self.answer(303, [("Set-Cookie", cookie), ("Location", LOGIN_PAGE)])
        return self.answer(404)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
