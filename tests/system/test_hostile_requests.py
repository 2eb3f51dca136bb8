"""Hostile requests through a raw socket, with a logging origin behind the
proxy: every form that two parsers could frame differently (request
smuggling) is refused with an error, and the origin's log shows that it never
received the request, nor a second one hidden behind it.

Each hostile head is followed on the same connection by a complete request
for /smuggled: a proxy that framed the hostile one wrongly, or kept reading
after refusing it, would pass /smuggled on to the origin."""

import socket
import time
import unittest
import urllib.parse

from forwarding import Client, ForwardTestCase, request_bytes

# request_header_max_size of these tests: small, so the limits are cheap to reach
HEADER_MAX = 4096


class HostileTestCase(ForwardTestCase):
    def setUp(self):
        super().setUp()
        self.o = self.origin()
        self.p = self.fproxy("request_header_max_size %d bytes\n" % HEADER_MAX)
        self.host = "Host: 127.0.0.1:%d\r\n" % self.o.port

    def url(self, path):
        return self.o.url(path)

    def smuggled(self):
        return ("GET %s HTTP/1.1\r\n%s\r\n" % (self.url("/smuggled"), self.host)).encode()

    def exchange(self, data):
        """Sends data on a new connection; the first reply and whether the
        proxy then closed the connection without sending anything more."""
        c = Client(self.p, timeout=10)
        try:
            c.send(data)
            r = c.reply()
            return r, c.closed(timeout=5)
        finally:
            c.close()

    def assert_never_reached(self, *paths, since=0):
        """None of paths reached the origin (among its requests from number since on)."""
        # anything the proxy passed on reaches the origin at once; wait a little
        self.o.wait_requests(since + 1, timeout=0.3)
        got = [(r["method"], urllib.parse.urlsplit(r["target"]).path) for r in self.o.requests()[since:]]
        self.assertEqual([g for g in got if g[1] in paths], [], "the origin received %r" % got)

    def assert_refused(self, data, status, page, what):
        since = len(self.o.requests())
        r, closed = self.exchange(data)
        self.assertEqual(r.status, status, "%s: %s" % (what, r.head))
        self.assertEqual(r.error_page(), page, what)
        self.assertTrue(closed, "%s: the connection stays open after the refusal" % what)
        self.assert_never_reached("/target", "/smuggled", since=since)


class Framing(HostileTestCase):
    """Heads whose body length two parsers could read differently."""

    def test_ambiguous_heads_are_refused_and_nothing_reaches_the_origin(self):
        body = b"hello"
        cases = [
            # (what, header lines, status, error page)
            ("two different Content-Length values", "Content-Length: 5\r\nContent-Length: 50\r\n",
             400, "ERR_INVALID_URL"),
            ("the same two in the other order", "Content-Length: 50\r\nContent-Length: 5\r\n",
             400, "ERR_INVALID_URL"),
            ("a list of lengths in one field", "Content-Length: 5, 5\r\n", 400, "ERR_INVALID_URL"),
            ("a signed length", "Content-Length: +5\r\n", 400, "ERR_INVALID_URL"),
            ("a negative length", "Content-Length: -1\r\n", 400, "ERR_INVALID_URL"),
            ("a length with trailing letters", "Content-Length: 5abc\r\n", 400, "ERR_INVALID_URL"),
            ("a hexadecimal length", "Content-Length: 0x5\r\n", 400, "ERR_INVALID_URL"),
            ("a length beyond 64 bits", "Content-Length: 99999999999999999999999\r\n",
             400, "ERR_INVALID_URL"),
            ("Content-Length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
             501, "ERR_UNSUP_REQ"),
            ("chunked and Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
             501, "ERR_UNSUP_REQ"),
            ("white space before the colon of Content-Length", "Content-Length : 5\r\n",
             400, "ERR_INVALID_REQ"),
            ("a tab before the colon of Transfer-Encoding",
             "Content-Length: 5\r\nTransfer-Encoding\t: chunked\r\n", 400, "ERR_INVALID_REQ"),
            ("white space before the colon of any field", "Content-Length: 5\r\nX-Note : a\r\n",
             400, "ERR_INVALID_REQ"),
            ("a folded field", "Content-Length: 5\r\nX-Note: a\r\n b\r\n", 400, "ERR_INVALID_REQ"),
            ("a length folded onto another field", "X-Note: a\r\n\tContent-Length: 50\r\nContent-Length: 5\r\n",
             400, "ERR_INVALID_REQ"),
            ("a bare CR inside a value", "Content-Length: 5\r\nX-Note: a\rb\r\n", 400, "ERR_INVALID_REQ"),
            ("a bare CR ending a line", "X-Note: a\rContent-Length: 50\r\nContent-Length: 5\r\n",
             400, "ERR_INVALID_REQ"),
            ("a NUL inside a value", "Content-Length: 5\r\nX-Note: a\0b\r\n", 400, "ERR_INVALID_REQ"),
            ("a NUL hiding a length", "X-Note: a\0\r\nContent-Length: 50\r\nContent-Length: 5\r\n",
             400, "ERR_INVALID_REQ"),
        ]
        for what, lines, status, page in cases:
            with self.subTest(what):
                head = "POST %s HTTP/1.1\r\n%s%sProxy-Connection: keep-alive\r\n\r\n" % (
                    self.url("/target"), self.host, lines)
                self.assert_refused(head.encode("latin-1") + body + self.smuggled(), status, page, what)

    def test_bad_bytes_in_the_request_line_are_refused(self):
        cases = [
            ("a NUL in the URL", "GET %s\0x HTTP/1.1\r\n" % self.url("/target")),
            ("a bare CR before the version", "GET %s\rHTTP/1.1\r\n" % self.url("/target")),
            ("a bare CR after the version", "GET %s HTTP/1.1\rX-Note: a\r\n" % self.url("/target")),
        ]
        for what, line in cases:
            with self.subTest(what):
                data = (line + self.host + "Proxy-Connection: keep-alive\r\n\r\n").encode("latin-1")
                self.assert_refused(data + self.smuggled(), 400, "ERR_INVALID_REQ", what)

    def test_equal_lengths_pass_on_as_one(self):
        # the same length twice frames the body one way only: it is taken once
        head = "POST %s HTTP/1.1\r\n%sContent-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" % (
            self.url("/echo"), self.host)
        r, _ = self.exchange(head.encode() + b"hello")
        self.assertEqual((r.status, r.body), (200, b"hello"))
        got = self.one(self.o, "/echo")
        self.assertEqual([v for n, v in got["headers"] if n.lower() == "content-length"], ["5"])
        self.assertEqual(len(self.o.requests()), 1)


class Chunked(HostileTestCase):
    """Request bodies in chunks are not taken: every chunked form is refused
    before its body is read, so none of it is ever read as a request."""

    def test_chunked_request_bodies_are_refused_whatever_their_chunks(self):
        smuggled = self.smuggled()
        bodies = [
            ("valid chunks", b"5\r\nhello\r\n0\r\n\r\n"),
            ("bad hex", b"zz\r\nhello\r\n0\r\n\r\n"),
            ("a chunk without its CRLF", b"5\r\nhello" + smuggled + b"0\r\n\r\n"),
            ("a huge chunk size", b"ffffffffffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
            ("a negative chunk size", b"-5\r\nhello\r\n0\r\n\r\n"),
            ("a chunk extension", b"5;x=" + b"a" * 200 + b"\r\nhello\r\n0\r\n\r\n"),
            ("a last chunk then a request", b"0\r\n\r\n" + smuggled),
        ]
        codings = ["CHUNKED", "gzip, chunked", "chunked, identity", "identity", "xchunked"]
        cases = [(what, "chunked", body) for what, body in bodies]
        cases += [("coding " + coding, coding, bodies[0][1]) for coding in codings]
        for what, coding, body in cases:
            with self.subTest(what):
                head = "POST %s HTTP/1.1\r\n%sTransfer-Encoding: %s\r\nProxy-Connection: keep-alive\r\n\r\n" % (
                    self.url("/target"), self.host, coding)
                self.assert_refused(head.encode() + body + smuggled, 501, "ERR_UNSUP_REQ", what)


class Sizes(HostileTestCase):
    """request_header_max_size: a complete head below it passes, one that
    reaches it is refused (400), an incomplete one that reaches it too (413)."""

    def head_of_size(self, path, size, end=True):
        """A GET head of exactly size bytes, padded by one header's value."""
        start = "GET %s HTTP/1.1\r\n%sConnection: close\r\nX-Pad: " % (self.url(path), self.host)
        tail = "\r\n\r\n" if end else "\r\n"
        pad = size - len(start) - len(tail)
        self.assertGreater(pad, 0)
        return (start + "p" * pad + tail).encode()

    def test_the_head_limit_is_exact(self):
        r, _ = self.exchange(self.head_of_size("/below", HEADER_MAX - 1))
        self.assertEqual((r.status, r.body), (200, b"origin /below\n"))
        self.one(self.o, "/below")
        for what, data, status, page in [
                ("a complete head of the limit", self.head_of_size("/target", HEADER_MAX), 400, "ERR_INVALID_REQ"),
                ("one byte over", self.head_of_size("/target", HEADER_MAX + 1), 400, "ERR_INVALID_REQ"),
                ("an incomplete head of the limit", self.head_of_size("/target", HEADER_MAX, end=False),
                 413, "ERR_TOO_BIG"),
                ("a request line without its end", b"GET " + self.url("/target").encode() + b"?" +
                 b"q" * HEADER_MAX, 413, "ERR_TOO_BIG"),
                ("a request line over the limit", ("GET %s?%s HTTP/1.1\r\n%s\r\n" % (
                    self.url("/target"), "q" * HEADER_MAX, self.host)).encode(), 400, "ERR_INVALID_REQ")]:
            with self.subTest(what):
                r, _ = self.exchange(data)
                self.assertEqual(r.status, status, "%s: %s" % (what, r.head))
                self.assertEqual(r.error_page(), page, what)
        self.assert_never_reached("/target")
        lines = self.log_lines(self.p, 6)
        self.assertEqual([(l.tag, l.status) for l in lines[1:]],
                         [("TCP_DENIED", 400)] * 2 + [("TCP_DENIED", 413)] * 2 + [("TCP_DENIED", 400)])

    def test_a_head_sent_in_pieces_past_the_limit(self):
        # the limit counts what is buffered, however it arrived
        c = Client(self.p, timeout=10)
        data = self.head_of_size("/target", HEADER_MAX + 200, end=False)
        try:
            for i in range(0, len(data), 512):
                c.send(data[i:i + 512])
                time.sleep(0.01)
            r = c.reply()
        except (BrokenPipeError, ConnectionResetError):
            r = c.reply()
        finally:
            c.close()
        self.assertEqual((r.status, r.error_page()), (413, "ERR_TOO_BIG"))
        self.assert_never_reached("/target")


class HiddenRequests(HostileTestCase):
    def test_a_request_inside_a_body_stays_body(self):
        c = Client(self.p)
        inner = self.smuggled()
        c.send(request_bytes("POST", self.url("/echo"), body=inner, keep=True))
        r = c.reply()
        self.assertEqual((r.status, r.body), (200, inner))
        # the connection goes on at the byte after the body
        c.send(request_bytes("GET", self.url("/after"), keep=True))
        self.assertEqual(c.reply().body, b"origin /after\n")
        c.close()
        self.assertEqual(self.one(self.o, "/echo")["body"], inner)
        self.one(self.o, "/after")
        self.assert_never_reached("/smuggled")

    def test_a_body_the_proxy_refuses_is_never_read_as_a_request(self):
        # a GET or HEAD may not carry a body here (411): the body is left
        # unread, and the connection ends with the answer (nothing follows
        # the head of the HEAD answer either)
        inner = self.smuggled()
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                head = "%s %s HTTP/1.1\r\n%sContent-Length: %d\r\nProxy-Connection: keep-alive\r\n\r\n" % (
                    method, self.url("/target"), self.host, len(inner))
                c = Client(self.p, timeout=10)
                try:
                    c.send(head.encode() + inner)
                    r = c.reply(head_only=(method == "HEAD"))
                    self.assertEqual((r.status, r.error_page()), (411, "ERR_INVALID_REQ"))
                    self.assertTrue(c.closed(timeout=5))
                finally:
                    c.close()
        self.assert_never_reached("/target", "/smuggled")

    def test_a_body_over_the_body_limit_is_never_read_as_a_request(self):
        p = self.fproxy("request_body_max_size 10 bytes\n")
        inner = self.smuggled()
        head = "POST %s HTTP/1.1\r\n%sContent-Length: %d\r\nProxy-Connection: keep-alive\r\n\r\n" % (
            self.url("/target"), self.host, len(inner))
        c = Client(p, timeout=10)
        try:
            c.send(head.encode() + inner)
            r = c.reply()
            self.assertEqual((r.status, r.error_page()), (413, "ERR_TOO_BIG"))
            self.assertTrue(c.closed(timeout=5))
        finally:
            c.close()
        self.assert_never_reached("/target", "/smuggled")


if __name__ == "__main__":
    unittest.main()
