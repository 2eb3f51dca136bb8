"""Requests as clients send them: every refusal the request reader makes,
HTTP/0.9, pipelined requests on one connection, keep-alive and close after
error replies, and clients that half-close their side.  Requests that parse
cleanly are answered "cannot forward" (503) until forwarding exists."""

import http.client
import os
import re
import socket
import subprocess
import urllib.error
import urllib.request

import harness
from harness import NoOriginTestCase, ProxyTestCase

KEEP = b"Proxy-Connection: keep-alive\r\n"
# Error replies may keep their connection: what closes it is the request's own keep-alive flag.
AFTER_ERROR = "persistent_connection_after_error on\n"


class Reply:
    def __init__(self, status, headers, body, raw_head, size):
        self.status = status
        self.size = size
        self.headers = headers
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        return self.headers.get(name.lower())


class Client:
    """A raw connection that reads replies one after another."""

    def __init__(self, proxy, timeout=5.0):
        self.sock = proxy.connect(timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def shut(self):
        self.sock.shutdown(socket.SHUT_WR)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def reply(self, to_head=False):
        """The next reply: status line, headers and a Content-Length body
        (none for a HEAD request)."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if to_head else int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Reply(status, headers, body, lines[0], len(head) + 4 + length)

    def rest(self):
        """Everything up to the proxy's close (a timeout fails the test)."""
        while True:
            try:
                self._more()
            except EOFError:
                data, self.buf = self.buf, b""
                return data

    def closed(self):
        """Whether the proxy closes the connection with nothing more sent."""
        try:
            return self.rest() == b""
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class Port:
    """Another listening port of a proxy."""

    def __init__(self, port):
        self.port = port

    def connect(self, timeout=5.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)


def exchange(proxy, data):
    c = Client(proxy)
    try:
        c.send(data)
        r = c.reply()
        return r, c.closed()
    finally:
        c.close()


# name, extra configuration, request bytes, status (None: HTTP/0.9), error page,
# logged URI (None: the URL), whether the connection stays for another request
REFUSALS = [
    ("no version number", "", b"GET http://example.com/ HTTP/x.y\r\n" + KEEP + b"\r\n",
     400, "ERR_INVALID_REQ", "error:invalid-http-ident", False),
    ("complete request over the header limit", "request_header_max_size 1 KB",
     b"GET http://example.com/ HTTP/1.0\r\nX-Pad: " + b"p" * 1500 + b"\r\n\r\n",
     400, "ERR_INVALID_REQ", "error:request-too-large", False),
    ("CONNECT as HTTP/0.9", "", b"CONNECT example.com:443\r\n",
     None, "ERR_INVALID_REQ", "error:invalid-request", False),
    ("relative URL on a proxy port", "", b"GET /index.html HTTP/1.0\r\n" + KEEP + b"\r\n",
     400, "ERR_INVALID_REQ", "error:invalid-request", False),
    ("CONNECT on an accelerator port", "http_port 127.0.0.1:%(port2)d defaultsite=www.example.com",
     b"CONNECT example.com:443 HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-request", False),
    ("unknown method", "", b"FETCH http://example.com/ HTTP/1.1\r\n\r\n",
     400, "ERR_INVALID_REQ", "error:unsupported-request-method", False),
    ("no URL", "", b"GET HTTP/1.1\r\n\r\n", 400, "ERR_INVALID_REQ", "error:missing-url", False),
    ("NUL inside the headers", "",
     b"POST http://example.com/ HTTP/1.1\r\nX-A: a\x00b\r\nContent-Length: 3\r\n\r\nabc",
     400, "ERR_INVALID_REQ", "error:invalid-request", False),
    ("incomplete request over the header limit", "request_header_max_size 1 KB",
     b"GET http://example.com/ HTTP/1.0\r\nX-Pad: " + b"p" * 1500,
     413, "ERR_TOO_BIG", "error:request-too-large", False),
    ("URL that does not parse", "", b"GET http://example.com:99999/ HTTP/1.0\r\n" + KEEP + b"\r\n",
     400, "ERR_INVALID_URL", None, False),
    ("header block that does not parse", "",
     b"GET http://example.com/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n" + KEEP + b"\r\n",
     400, "ERR_INVALID_URL", None, False),
    ("method not allowed for the protocol", "", b"POST gopher://example.com/ HTTP/1.0\r\n"
     b"Content-Length: 0\r\n" + KEEP + b"\r\n", 501, "ERR_UNSUP_REQ", None, False),
    ("Transfer-Encoding", "", b"POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + KEEP +
     b"\r\n0\r\n\r\n", 501, "ERR_UNSUP_REQ", None, False),
    ("POST without a length", "", b"POST http://example.com/ HTTP/1.0\r\n" + KEEP + b"\r\n",
     411, "ERR_INVALID_REQ", None, False),
    ("body over request_body_max_size", "request_body_max_size 10 bytes",
     b"PUT http://example.com/ HTTP/1.0\r\nContent-Length: 20\r\n" + KEEP + b"\r\n" + b"b" * 20,
     413, "ERR_TOO_BIG", None, True),
]


def access_log_line(proxy, pattern):
    """The access-log line matching pattern, once the transaction has ended."""
    path = proxy.path("access.log")

    def find():
        if not os.path.exists(path):
            return None
        with open(path) as f:
            for line in f:
                if re.search(pattern, line):
                    return line
        return None
    return harness.wait_for(find, timeout=10)


class Refusals(NoOriginTestCase):
    def test_every_refusal_row(self):
        for name, extra, request, status, page, uri, stays in REFUSALS:
            with self.subTest(name):
                port2 = harness.free_port()
                p = self.proxy(AFTER_ERROR + (extra % {"port2": port2} if extra else ""))
                with open(p.conf, "a") as f:
                    f.write("access_log %s\n" % p.path("access.log"))
                p.start()
                target = Port(port2) if "port2" in extra else p
                if status is None:
                    # HTTP/0.9: the page comes without a status line
                    c = Client(target)
                    c.send(request)
                    data = c.rest()
                    c.close()
                    self.assertFalse(data.startswith(b"HTTP/"), data[:80])
                    size = len(data)
                    status = 400
                else:
                    c = Client(target)
                    c.send(request)
                    r = c.reply()
                    self.assertEqual(r.status, status)
                    self.assertTrue(r.raw_head.startswith("HTTP/1.0 "), r.raw_head)
                    self.assertEqual(r.header("X-Tenvo-Error").split()[0], page)
                    self.assertEqual(int(r.header("Content-Length")), len(r.body))
                    if stays:
                        # the refused body was read and dropped, not taken for a request
                        c.send(b"GET http://example.com/next HTTP/1.0\r\n\r\n")
                        self.assertEqual(c.reply().status, 503)
                    self.assertTrue(c.closed())
                    c.close()
                    size = r.size
                logged = uri if uri is not None else request.split()[1].decode()
                line = access_log_line(p, r" TCP_DENIED/%d \d+ \S+ %s " % (status, re.escape(logged)))
                self.assertIsNotNone(line, "no access-log line for %s" % logged)
                if not stays:
                    self.assertEqual(int(line.split()[4]), size, "the log counts the bytes sent")
                p.stop()

    def test_the_failure_logs_mask_credentials(self):
        p = self.proxy("debug_options ALL,1").start()
        secret = b"Basic c2VjcmV0OnBhc3N3b3Jk"
        r, _ = exchange(p, b"GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: " + secret +
                        b"\r\nCookie: session=s3cr3t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")
        self.assertEqual(r.status, 400)
        p.wait_log("Failed to parse request headers: http://example.com/")
        log = p.log()
        self.assertIn("Proxy-Authorization: ***", log)
        self.assertIn("Cookie: ***", log)
        self.assertNotIn(secret.decode(), log)
        self.assertNotIn("s3cr3t", log)

    def test_pipelined_connect_is_not_started_and_its_dump_is_masked(self):
        p = self.proxy("debug_options ALL,1\npipeline_prefetch on").start()
        c = Client(p)
        c.send(b"GET http://example.com/ HTTP/1.1\r\nCookie: first=s3cr3t\r\n" + KEEP + b"\r\n"
               b"CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic eDp5eg==\r\n\r\n")
        self.assertEqual(c.reply().status, 503)
        p.wait_log("WARNING: pipelined CONNECT request seen from 127.0.0.1")
        p.wait_log("This request:")
        log = p.log()
        self.assertIn("Previous request:", log)
        self.assertNotIn("s3cr3t", log)
        self.assertNotIn("eDp5eg==", log)
        c.close()


class Versions(NoOriginTestCase):
    def test_http09_gets_the_page_alone(self):
        p = self.proxy().start()
        c = Client(p)
        c.send(b"GET http://example.com/old\r\n")
        data = c.rest()
        c.close()
        self.assertFalse(data.startswith(b"HTTP/"), data[:80])

    def test_unusable_requests_get_a_status_line(self):
        p = self.proxy().start()
        for request in [b"FETCH http://example.com/ HTTP/1.1\r\n\r\n", b"GET http://example.com/ HTTP/1\r\n\r\n"]:
            with self.subTest(request):
                r, _ = exchange(p, request)
                self.assertEqual(r.raw_head, "HTTP/1.0 400 Bad Request")

    def test_white_space_before_the_request_line_is_skipped(self):
        p = self.proxy().start()
        r, _ = exchange(p, b"\r\n\r\n \t GET http://example.com/ HTTP/1.0\r\n\r\n")
        self.assertEqual(r.status, 503)
        self.assertEqual(r.header("X-Tenvo-Error").split()[0], "ERR_CANNOT_FORWARD")

    def test_version_word_in_lower_case(self):
        p = self.proxy().start()
        r, _ = exchange(p, b"GET http://example.com/ http/1.0\r\n\r\n")
        self.assertEqual(r.status, 503)


class Connections(NoOriginTestCase):
    def pipelined(self, prefetch):
        p = self.proxy(AFTER_ERROR + "pipeline_prefetch %s\nrequest_body_max_size 10 bytes" % prefetch).start()
        c = Client(p)
        c.send(b"GET http://a.example/ HTTP/1.1\r\n" + KEEP + b"\r\n"
               b"PUT http://b.example/ HTTP/1.1\r\nContent-Length: 12\r\n" + KEEP + b"\r\n0123456789ab"
               b"HEAD http://c.example/ HTTP/1.1\r\n" + KEEP + b"\r\n"
               b"GET http://d.example/ HTTP/1.0\r\n\r\n")
        got = []
        for head in (False, False, True, False):
            r = c.reply(head)
            got.append((r.status, r.header("X-Tenvo-Error").split()[0], len(r.body) > 0))
        self.assertEqual(got, [(503, "ERR_CANNOT_FORWARD", True), (413, "ERR_TOO_BIG", True),
                               (503, "ERR_CANNOT_FORWARD", False), (503, "ERR_CANNOT_FORWARD", True)])
        self.assertTrue(c.closed(), "the last request did not ask to stay")
        c.close()

    def test_pipelined_requests_answered_in_order(self):
        for prefetch in ("off", "on"):
            with self.subTest(pipeline_prefetch=prefetch):
                self.pipelined(prefetch)

    def test_http_client_keeps_the_connection_after_error_replies(self):
        p = self.proxy(AFTER_ERROR).start()
        conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=5)
        conn.request("GET", "http://example.com/one", headers={"Proxy-Connection": "keep-alive"})
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 503)
        self.assertEqual(r.getheader("Proxy-Connection"), "keep-alive")
        first = conn.sock
        conn.request("HEAD", "http://example.com/two", headers={"Proxy-Connection": "keep-alive"})
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 503)
        self.assertIs(conn.sock, first, "the second request went on the same connection")
        conn.close()

    def test_clients_see_the_interim_answer(self):
        p = self.proxy().start()
        proxy_url = "http://127.0.0.1:%d" % p.port
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy_url}))
        with self.assertRaises(urllib.error.HTTPError) as e:
            opener.open("http://example.com/page", timeout=5)
        self.assertEqual(e.exception.code, 503)
        self.assertEqual(e.exception.headers["X-Tenvo-Error"].split()[0], "ERR_CANNOT_FORWARD")
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy_url,
                              "--noproxy", "", "http://example.com/"], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.stdout, "503")
        out = subprocess.run(["wget", "-q", "-S", "-O", "/dev/null", "-t", "1", "-e", "use_proxy=on",
                              "-e", "http_proxy=" + proxy_url, "http://example.com/"],
                             capture_output=True, text=True, timeout=20)
        self.assertIn("HTTP/1.0 503", out.stderr)

    def test_error_reply_closes_unless_asked_to_stay(self):
        p = self.proxy(AFTER_ERROR).start()
        r, closed = exchange(p, b"GET http://example.com/ HTTP/1.0\r\n\r\n")
        self.assertEqual(r.status, 503)
        self.assertTrue(closed)
        c = Client(p)
        c.send(b"GET http://example.com/ HTTP/1.0\r\n" + KEEP + b"\r\n")
        self.assertEqual(c.reply().status, 503)
        c.send(b"GET http://example.com/2 HTTP/1.0\r\n\r\n")
        self.assertEqual(c.reply().status, 503, "the connection stayed for a second request")
        self.assertTrue(c.closed())
        c.close()


class HalfClosed(NoOriginTestCase):
    def test_queued_whole_requests_are_answered_after_end_of_file(self):
        # End of file is read while one request is answered and a whole one
        # still waits in the buffer: both are answered before the close.
        for prefetch, count in (("off", 3), ("on", 4)):
            with self.subTest(pipeline_prefetch=prefetch):
                p = self.proxy(AFTER_ERROR + "half_closed_clients on\npipeline_prefetch " + prefetch).start()
                c = Client(p)
                c.send(b"".join(b"GET http://%d.example/ HTTP/1.1\r\n" % i + KEEP + b"\r\n" for i in range(count)))
                c.shut()
                for i in range(count):
                    self.assertEqual(c.reply().status, 503, "reply %d" % i)
                self.assertTrue(c.closed())
                c.close()

    def test_a_partial_request_at_end_of_file_closes(self):
        for setting, line in (("on", "aborted, partial request"), ("off", "aborted (half_closed_clients disabled)")):
            with self.subTest(half_closed_clients=setting):
                p = self.proxy("half_closed_clients %s\ndebug_options ALL,1 33,3" % setting).start()
                c = Client(p)
                c.send(b"GET http://a.example/ HTTP/1.1\r\nHost: a")
                c.shut()
                self.assertTrue(c.closed())
                p.wait_log(line)
                c.close()

    def test_a_complete_request_is_answered_after_end_of_file(self):
        p = self.proxy(AFTER_ERROR + "half_closed_clients on").start()
        c = Client(p)
        c.send(b"GET http://a.example/ HTTP/1.0\r\n\r\n")
        c.shut()
        self.assertEqual(c.reply().status, 503)
        c.close()

    def test_end_of_file_with_nothing_pending_closes(self):
        p = self.proxy(AFTER_ERROR + "half_closed_clients on").start()
        c = Client(p)
        c.send(b"GET http://a.example/ HTTP/1.1\r\n" + KEEP + b"\r\n")
        self.assertEqual(c.reply().status, 503)
        c.shut()
        self.assertTrue(c.closed())
        c.close()

if __name__ == "__main__":
    harness.main()
