"""What the forwarding system tests share: the scripted origin of
tests/helpers, a raw client that reads replies one after another on one
connection, a test case that starts origins beside its proxies, and the
native access-log line taken apart."""

import os
import re
import socket
import sys
import shutil
import tempfile
import threading
import time
import unittest

import harness
from harness import ProxyTestCase, wait_for

HELPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers")
sys.path.insert(0, os.path.normpath(HELPERS))

from origin_server import OriginServer, body_bytes, make_test_cert  # noqa: E402,F401


class Reply:
    def __init__(self, status, head, headers, body):
        self.status = status        # None for a reply without a status line (HTTP/0.9)
        self.head = head            # the status line and header text
        self.headers = headers      # lower-case name -> value (the last one)
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())

    def error_page(self):
        """The error page's name, from the X-Tenvo-Error header or the page text."""
        value = self.header("x-tenvo-error") or ""
        m = re.search(r"ERR_[A-Z_0-9]+", value) or re.search(rb"ERR_[A-Z_0-9]+", self.body)
        if m is None:
            return None
        return m.group(0) if isinstance(m.group(0), str) else m.group(0).decode()


class Client:
    """One connection to the proxy; replies are read one after another."""

    def __init__(self, proxy, timeout=20.0):
        self.sock = proxy.connect(timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def _rest(self):
        try:
            while True:
                self._more()
        except (EOFError, ConnectionResetError):
            pass
        data, self.buf = self.buf, b""
        return data

    def reply(self, head_only=False):
        """The next reply: by Content-Length, else up to the proxy's close.
        Bytes that do not begin with "HTTP/" come back as a reply without status."""
        try:
            while len(self.buf) < 5:
                self._more()
        except (EOFError, ConnectionResetError):
            if not self.buf:
                raise
        if not self.buf.startswith(b"HTTP/"):
            return Reply(None, "", {}, self._rest())
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        text = head.decode("latin-1")
        lines = text.split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if head_only or status in (204, 304):
            return Reply(status, text, headers, b"")
        if "content-length" not in headers:
            return Reply(status, text, headers, self._rest())
        length = int(headers["content-length"])
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Reply(status, text, headers, body)

    def closed(self, timeout=5.0):
        """Whether the proxy closes the connection with nothing more sent."""
        self.sock.settimeout(timeout)
        try:
            return self._rest() == b""
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def request_bytes(method, url, headers=(), body=None, version="HTTP/1.1", keep=False):
    """A request in forward-proxy form; Host from the URL unless given."""
    lines = ["%s %s %s" % (method, url, version)]
    names = [n.lower() for n, _ in headers]
    if "host" not in names:
        lines.append("Host: %s" % url.split("/")[2])
    lines += ["%s: %s" % (n, v) for n, v in headers]
    if body is not None and "content-length" not in names:
        lines.append("Content-Length: %d" % len(body))
    if keep:
        lines.append("Proxy-Connection: keep-alive")
    elif version == "HTTP/1.1":
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


# time elapsed client tag/status bytes method URL ident hierarchy/host type
NATIVE = re.compile(r"^(\d+)\.(\d{3}) +(\d+) (\S+) ([A-Z_]+)/(\d{3}) (\d+) (\S+) (\S+) (\S+) "
                    r"((?:TIMEOUT_)?[A-Z_]+)/(\S+) (\S+)$")


class LogLine:
    def __init__(self, line):
        m = NATIVE.match(line)
        if m is None:
            raise AssertionError("not a native access-log line: %r" % line)
        self.line = line
        self.elapsed = int(m.group(3))
        self.tag = m.group(5)
        self.status = int(m.group(6))
        self.bytes = int(m.group(7))
        self.method = m.group(8)
        self.url = m.group(9)
        self.hierarchy = m.group(11)
        self.host = m.group(12)
        self.type = m.group(13)


class NameServer:
    """A DNS server on port 53 of a loopback address that says no such name
    to every question (bound to 127.x.y.z, never anything else)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for n in range(200):
            self.address = "127.53.%d.%d" % (os.getpid() % 250 + 1, (n + os.getpid()) % 250 + 1)
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise unittest.SkipTest("no loopback address free for a name server")
        self.questions = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if len(data) < 12:
                continue
            self.questions.append(data)
            # the question comes back with "response, recursion available, name error"
            answer = data[:2] + b"\x81\x83" + data[4:6] + b"\x00\x00\x00\x00\x00\x00" + data[12:]
            self.sock.sendto(answer, peer)

    def close(self):
        self.sock.close()


class ForwardTestCase(ProxyTestCase):
    """Proxies with a native access log, and origins stopped at the end."""

    def setUp(self):
        super().setUp()
        self.origins = []

    def tearDown(self):
        for o in self.origins:
            o.stop()
        # a proxy stopped by the interrupt exits 0; anything else is a report
        # at exit (the sanitizer build's leak check ends with its own status)
        statuses = []
        for p in self.proxies:
            if p.process is not None and p.process.poll() is None:
                status = p.stop()
                if status not in (0, None):
                    statuses.append("tenvo exited with status %s after the interrupt; stderr:\n%s"
                                    % (status, p.stderr()[-3000:]))
        super().tearDown()
        if statuses:
            self.fail("\n".join(statuses))

    def origin(self, **kw):
        o = OriginServer(**kw).start()
        self.origins.append(o)
        return o

    def tls_origin(self):
        directory = self.tmpdir()
        cert, key = make_test_cert(directory)
        o = self.origin(tls=(cert, key))
        o.cafile = cert
        return o

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="tenvo-origin-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def fproxy(self, extra="", **kw):
        p = self.proxy(extra, **kw)
        with open(p.conf, "a") as f:
            f.write("access_log %s tenvo\nstrip_query_terms off\n" % p.path("access.log"))
        return p.start()

    def one(self, origin, path):
        """The one request the origin received for path."""
        got = origin.wait_requests(1, path, timeout=2.0)
        self.assertEqual(len(got), 1, "requests at the origin for %s: %r" % (path, got))
        return got[0]

    def fetch(self, p, url, method="GET", headers=(), body=None, version="HTTP/1.1"):
        c = Client(p)
        try:
            c.send(request_bytes(method, url, headers, body, version))
            return c.reply(head_only=(method == "HEAD"))
        finally:
            c.close()

    def log_lines(self, p, count, timeout=10.0):
        """The native access-log lines once there are at least count of them."""
        def read():
            try:
                with open(p.path("access.log")) as f:
                    return [LogLine(l) for l in f.read().splitlines()]
            except FileNotFoundError:
                return []
        wait_for(lambda: len(read()) >= count, timeout)
        got = read()
        self.assertGreaterEqual(len(got), count, [l.line for l in got])
        return got


class Blackhole:
    """A loopback port whose listen queue is full: a connect to it hangs
    (the kernel drops the SYN) until the connecting side gives up."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.1)
        # a kernel that refuses instead of dropping (tcp_abort_on_overflow) has no hole
        probe = socket.socket()
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", self.port))
            hangs = False
        except socket.timeout:
            hangs = True
        except OSError:
            hangs = False
        probe.close()
        if not hangs:
            self.close()
            raise unittest.SkipTest("a full listen queue does not hold connects here")

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


class LoopbackServer:
    """A listening socket on a free loopback port whose every connection is
    served by self._serve on a thread of its own."""

    def __init__(self, backlog=16):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.listener.close()


__all__ = ["Client", "ForwardTestCase", "LogLine", "LoopbackServer", "NameServer", "Blackhole", "body_bytes",
           "request_bytes", "harness", "wait_for"]
