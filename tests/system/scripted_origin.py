"""An in-process HTTP origin on a free loopback port whose every header is
the test's: Date, Last-Modified, Expires and Cache-Control are sent exactly
as the test scripts them (nothing is added), optionally after a delay
before the reply head, so that concurrent misses overlap.  Every request is
logged (method, path, headers) for the test to count fetches.
"""

import http.server
import threading
import time

from harness import free_port


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        origin = self.server.origin
        with origin.lock:
            origin.log.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
            n = sum(1 for m, p, _ in origin.log if p == self.path)
            script = origin.scripts.get(self.path)
        if script is None:
            status, headers, body, delay = 404, [("Content-Type", "text/plain")], b"no script\n", 0
        else:
            status, headers, body, delay = script(n) if callable(script) else script
        if delay:
            time.sleep(delay)
        if status is None:
            # closed with no reply at all
            self.close_connection = True
            return
        self.wfile.write(b"HTTP/1.1 %d X\r\n" % status)
        for name, value in headers:
            self.wfile.write(("%s: %s\r\n" % (name, value)).encode("latin-1"))
        self.wfile.write(b"Content-Length: %d\r\n\r\n" % len(body))
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_HEAD = _answer


class _Server(http.server.ThreadingHTTPServer):
    # fifty clients connect at once: the default backlog of 5 would delay most by seconds
    request_queue_size = 128
    daemon_threads = True


class ScriptedOrigin:
    def __init__(self):
        self.port = free_port()
        self.lock = threading.Lock()
        self.log = []
        # path -> (status, [(name, value)], body, delay) or a function of the
        # request's number for that path (1 for the first) giving one; a
        # status of None closes the connection without a reply
        self.scripts = {}
        self.server = _Server(("127.0.0.1", self.port), _Handler)
        self.server.origin = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def requests(self, path, method=None):
        with self.lock:
            return [(m, h) for m, p, h in self.log if p == path and (method is None or m == method)]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def http_date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))
