"""Misses carried to real origins on loopback: the reply the client gets
against what the origin sent, the request the origin gets against what the
client sent, server connections kept and reused, request bodies, https
origins, and the faults mended on this road (bytes beyond Content-Length,
a request body the client never finishes, a pooled TLS connection)."""

import socket
import time

import harness
from forwarding import Client, ForwardTestCase, LoopbackServer, body_bytes, request_bytes, wait_for

NO_STORE = "Cache-Control=no-store"


def header(record, name):
    """The values of a header as the origin received it."""
    return [v for n, v in record["headers"] if n.lower() == name.lower()]


class Misses(ForwardTestCase):
    def test_a_miss_returns_the_origin_body_and_is_logged_direct(self):
        o = self.origin()
        p = self.fproxy()
        # sizes around the proxy's and the store's buffer sizes, and a large one
        sizes = [0, 1, 4095, 32768, 32769, 300000, 2 * 1024 * 1024 + 3]
        for n, size in enumerate(sizes):
            with self.subTest(size=size):
                url = o.url("/obj%d?size=%d" % (n, size))
                r = self.fetch(p, url)
                self.assertEqual(r.status, 200)
                got = o.requests("/obj%d" % n)
                self.assertEqual(len(got), 1, "one fetch per miss")
                self.assertEqual(r.body, got[0]["sent_body"])
                self.assertEqual(r.body, body_bytes("/obj%d" % n, size))
        lines = self.log_lines(p, len(sizes))
        for n, line in enumerate(lines):
            self.assertEqual((line.tag, line.status, line.method), ("TCP_MISS", 200, "GET"), line.line)
            self.assertEqual(line.url, o.url("/obj%d?size=%d" % (n, sizes[n])))
            self.assertEqual((line.hierarchy, line.host), ("DIRECT", "127.0.0.1"), line.line)
            self.assertEqual(line.type, "text/plain")
            self.assertGreater(line.bytes, sizes[n], "header and body counted")

    def test_reply_headers_and_status_pass_to_the_client(self):
        o = self.origin()
        p = self.fproxy()
        # a complete error reply of the only hop is the answer: it is neither
        # retried nor replaced by an error page of the proxy's own
        for status in (200, 404, 500, 502, 503, 504):
            with self.subTest(status=status):
                r = self.fetch(p, o.url("/status/%d?X-Origin=here&ETag=%%22e%d%%22" % (status, status)))
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("x-origin"), "here")
                self.assertEqual(r.header("etag"), '"e%d"' % status)
                self.assertIsNone(r.header("x-tenvo-error"))
                self.assertEqual(r.body, b"origin /status/%d\n" % status)
                self.assertEqual(len(o.requests("/status/%d" % status)), 1)

    def test_head_gets_the_header_only(self):
        o = self.origin()
        p = self.fproxy()
        c = Client(p)
        c.send(request_bytes("HEAD", o.url("/h?size=5000&" + NO_STORE), keep=True))
        r = c.reply(head_only=True)
        self.assertEqual((r.status, r.header("content-length")), (200, "5000"))
        # nothing of a body follows: the next reply on the connection is the next request's
        c.send(request_bytes("GET", o.url("/after"), keep=True))
        self.assertEqual(c.reply().body, b"origin /after\n")
        c.close()
        self.assertEqual(self.one(o, "/h")["method"], "HEAD")


class RequestHeaders(ForwardTestCase):
    CLIENT = [
        ("Connection", "X-Hop"),
        ("X-Hop", "dropped, named by Connection"),
        ("Proxy-Connection", "keep-alive"),
        ("Proxy-Authorization", "Basic dXNlcjpwYXNz"),
        ("Max-Forwards", "5"),
        ("X-Kept", "passed on"),
        ("Cookie", "a=b"),
        ("Via", "1.1 upstream.example"),
        ("X-Forwarded-For", "10.1.2.3"),
        ("Cache-Control", "no-transform"),
    ]

    def test_the_origin_gets_the_rewritten_request(self):
        o = self.origin()
        p = self.fproxy()
        r = self.fetch(p, o.url("/hdr?" + NO_STORE), headers=self.CLIENT)
        self.assertEqual(r.status, 200)
        got = self.one(o, "/hdr")
        self.assertEqual((got["method"], got["target"], got["version"]),
                         ("GET", "/hdr?" + NO_STORE, "HTTP/1.0"), "path form, HTTP/1.0")
        self.assertEqual(header(got, "Host"), ["127.0.0.1:%d" % o.port])
        self.assertEqual(header(got, "Connection"), ["keep-alive"])
        for name in ("X-Hop", "Proxy-Connection", "Proxy-Authorization", "Max-Forwards"):
            self.assertEqual(header(got, name), [], name + " is not passed on")
        self.assertEqual(header(got, "X-Kept"), ["passed on"])
        self.assertEqual(header(got, "Cookie"), ["a=b"])
        self.assertEqual(len(header(got, "Via")), 1)
        self.assertRegex(header(got, "Via")[0],
                         r"^1\.1 upstream\.example, 1\.1 tenvo-test\.localhost:%d \(\S+\)$" % p.port)
        self.assertEqual(header(got, "X-Forwarded-For"), ["10.1.2.3, 127.0.0.1"])
        cc = ",".join(header(got, "Cache-Control"))
        self.assertIn("no-transform", cc)
        self.assertRegex(cc, r"(^|,\s*)max-age=\d+")

    def test_via_and_forwarded_for_off_pass_the_client_values(self):
        o = self.origin()
        p = self.fproxy("via off\nforwarded_for off\nserver_persistent_connections off\n")
        self.fetch(p, o.url("/off?" + NO_STORE), headers=self.CLIENT)
        got = self.one(o, "/off")
        self.assertEqual(header(got, "Via"), ["1.1 upstream.example"])
        self.assertEqual(header(got, "X-Forwarded-For"), ["10.1.2.3"])
        self.assertEqual(header(got, "Connection"), [], "no keep-alive asked")

    def test_max_forwards_on_trace_and_client_max_age(self):
        o = self.origin()
        p = self.fproxy()
        # (method, client Max-Forwards, forwarded value or None); a TRACE with
        # Max-Forwards 0 is answered by the proxy itself and never gets here
        for method, value, sent in (("TRACE", "3", "2"), ("TRACE", "1", "0"), ("OPTIONS", "3", None)):
            with self.subTest(method=method, value=value):
                path = "/mf-%s-%s" % (method, value)
                self.fetch(p, o.url(path), method=method,
                           headers=[("Max-Forwards", value), ("Cache-Control", "max-age=7")])
                got = self.one(o, path)
                self.assertEqual(got["method"], method)
                self.assertEqual(header(got, "Max-Forwards"), [sent] if sent else [])
                self.assertEqual(header(got, "Cache-Control"), ["max-age=7"], "the client's max-age stands")


class ServerConnections(ForwardTestCase):
    def sequential_misses(self, p, o, count):
        for i in range(count):
            r = self.fetch(p, o.url("/p%d?%s" % (i, NO_STORE)))
            self.assertEqual((r.status, r.body), (200, b"origin /p%d\n" % i))

    def test_persistent_server_connections(self):
        # configuration, how many origin connections carry five misses
        for extra, connections in (("", 1), ("server_persistent_connections off\n", 5)):
            with self.subTest(extra=extra):
                o = self.origin()
                p = self.fproxy(extra)
                self.sequential_misses(p, o, 5)
                self.assertEqual(len(o.connections()), connections, o.connections())
                self.assertEqual([r["seq"] for r in o.requests()],
                                 [1, 2, 3, 4, 5] if connections == 1 else [1] * 5)

    def test_a_request_with_a_body_never_takes_a_pooled_connection(self):
        o = self.origin()
        p = self.fproxy()
        self.assertEqual(self.fetch(p, o.url("/before?" + NO_STORE)).status, 200)
        # a body can be sent only once: a pooled connection the origin may have
        # closed meanwhile is no place for it, so the idle one is closed instead
        r = self.fetch(p, o.url("/echo"), method="POST", body=b"only once")
        self.assertEqual((r.status, r.body), (200, b"only once"))
        self.assertNotEqual(self.one(o, "/echo")["conn"], self.one(o, "/before")["conn"])
        self.assertTrue(wait_for(lambda: o.connections()[0]["end"] == "eof", 5.0), o.connections())

    def test_an_idle_connection_the_origin_closed_is_not_handed_out(self):
        o = self.origin()
        p = self.fproxy()
        # the origin closes after its reply although it announced keep-alive ...
        r = self.fetch(p, o.url("/first?" + NO_STORE))
        self.assertEqual(r.status, 200)
        o.close_connections()
        wait_for(lambda: o.connections()[0]["closed"] is not None)
        time.sleep(0.2)
        # ... and the next miss gets a fresh connection and a good reply
        r = self.fetch(p, o.url("/second?" + NO_STORE))
        self.assertEqual((r.status, r.body), (200, b"origin /second\n"))
        self.assertEqual([c["requests"] for c in o.connections()], [1, 1])

    def test_a_reused_connection_that_fails_is_retried_on_a_new_one(self):
        o = self.origin()
        p = self.fproxy()
        self.assertEqual(self.fetch(p, o.url("/first?" + NO_STORE)).status, 200)
        # the origin drops the kept connection when the next request arrives on it
        r = self.fetch(p, o.url("/second?dropreused=1&" + NO_STORE))
        self.assertEqual((r.status, r.body), (200, b"origin /second\n"))
        tries = [(x["conn"], x["seq"]) for x in o.requests("/second")]
        self.assertEqual(tries, [(1, 2), (2, 1)], "tried on the kept connection, then on a new one")

    def test_pconn_timeout_closes_an_idle_connection(self):
        o = self.origin()
        p = self.fproxy("pconn_timeout 1 second\n")
        self.assertEqual(self.fetch(p, o.url("/idle?" + NO_STORE)).status, 200)
        self.assertTrue(wait_for(lambda: o.connections()[0]["end"] == "eof", 5.0), o.connections())


class RequestBodies(ForwardTestCase):
    def test_bodies_pass_byte_for_byte(self):
        o = self.origin()
        p = self.fproxy()
        binary = bytes(range(256)) * 4 + b"\r\n\r\nGET / HTTP/1.0\r\n\r\n"
        big = body_bytes("/big", 1024 * 1024)
        for method, body in (("POST", b"a=1&b=2"), ("PUT", binary), ("POST", big), ("PUT", b"")):
            with self.subTest(method=method, size=len(body)):
                before = len(o.requests("/echo"))
                r = self.fetch(p, o.url("/echo"), method=method, body=body,
                               headers=[("Content-Type", "application/octet-stream")])
                self.assertEqual(r.status, 200)
                got = o.requests("/echo")[before]
                self.assertEqual(got["method"], method)
                self.assertEqual(header(got, "Content-Length"), [str(len(body))])
                self.assertTrue(got["body"] == body, "the origin got %d bytes of %d" % (len(got["body"]), len(body)))
                self.assertTrue(r.body == body, "the client got %d bytes back of %d" % (len(r.body), len(body)))

    def test_an_unfinished_body_ends_the_server_transaction(self):
        # the client closes, or only half-closes and waits for an answer: either
        # way the rest of the body never comes, and the origin must see its
        # connection end at once instead of waiting for client_lifetime
        for how in ("close", "half-close"):
            with self.subTest(how=how):
                o = self.origin()
                p = self.fproxy()
                c = Client(p)
                c.send(request_bytes("POST", o.url("/echo"), headers=[("Content-Length", "100000")]) + b"x" * 1000)
                self.assertTrue(wait_for(lambda: o.connections(), 5.0), "the proxy never reached the origin")
                time.sleep(0.3)
                if how == "close":
                    c.close()
                else:
                    c.sock.shutdown(socket.SHUT_WR)
                ended = wait_for(lambda: o.connections()[0]["closed"] is not None, 5.0)
                self.assertTrue(ended, "the origin connection stays open: %r" % o.connections())
                self.assertEqual(o.connections()[0]["end"], "eof-in-body")
                self.assertEqual(o.requests(), [], "no request is complete at the origin")
                if how == "half-close":
                    # nor is the client left waiting
                    c.sock.settimeout(5.0)
                    try:
                        rest = c._rest()
                    except socket.timeout:
                        self.fail("the proxy keeps the half-closed client waiting")
                    self.assertFalse(rest.startswith(b"HTTP/1.0 2"), rest[:200])
                    c.close()


class EarlyAnswer(LoopbackServer):
    """An origin that answers, or closes, as soon as it has a request head,
    without reading the body; with close=False it keeps the connection open
    and drains what comes after, with a number it drains for that many
    seconds and then closes."""

    def __init__(self, reply, close):
        super().__init__()
        self.reply, self.close_after = reply, close
        self.heads = 0
        self.start()

    def _serve(self, s):
        buf = b""
        s.settimeout(10)
        try:
            while b"\r\n\r\n" not in buf:
                more = s.recv(4096)
                if not more:
                    break
                buf += more
            self.heads += 1
            s.sendall(self.reply)
            if self.close_after is not True:
                if self.close_after is not False:
                    s.settimeout(self.close_after)
                while s.recv(65536):
                    pass
        except OSError:
            pass
        s.close()


class EarlyAnswers(ForwardTestCase):
    def test_an_origin_that_answers_before_the_body_is_read(self):
        # The server transaction ends while the proxy waits for more of the
        # client's body: the pending body read is cancelled once, the proxy
        # keeps serving, and the request is not sent again without its body.
        cases = (
            # reply sent at once, whether the origin then closes (or after how
            # many seconds), the client's status, whether more body follows
            (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", False, 200, True),
            (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", True, 200, True),
            (b"HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", True, 413, True),
            (b"", True, 502, True),
            # the reply's body is not finished when more of the request body
            # comes: that part is held back, then the origin closes
            (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", 1.0, 200, True),
            # a reply that ends at the close, with the whole of it already
            # passed on: its end finishes the client's reply and the client
            # connection, whose unread body ends the server transaction
            (b"HTTP/1.0 200 OK\r\n\r\nok", 0.5, 200, False),
        )
        o = self.origin()
        p = self.fproxy()
        for reply, close, status, more in cases:
            with self.subTest(reply=reply[:20], close=close):
                early = EarlyAnswer(reply, close)
                try:
                    c = Client(p)
                    url = "http://127.0.0.1:%d/upload" % early.port
                    c.send(request_bytes("POST", url, headers=[("Content-Length", "100000")]) + b"x" * 1000)
                    r = c.reply(head_only=True)
                    self.assertEqual(r.status, status, r.head)
                    if more:
                        # the rest of the body comes after the answer
                        try:
                            c.send(b"y" * 5000)
                        except OSError:
                            pass
                    if close not in (True, False):
                        if more:
                            p.wait_log("Likely proxy abuse detected")
                        c.sock.settimeout(10)
                        self.assertEqual(c._rest(), b"ok", "what the origin sent, then the close")
                    c.close()
                    self.assertEqual(early.heads, 1, "the request went to the origin again")
                finally:
                    early.close()
                # the proxy still serves
                self.assertEqual(self.fetch(p, o.url("/after")).status, 200)


class ExcessBytes(ForwardTestCase):
    def test_bytes_beyond_content_length_are_never_a_reply(self):
        o = self.origin()
        p = self.fproxy()
        c = Client(p)
        c.send(request_bytes("GET", o.url("/toolong"), keep=True))
        first_reply = c.reply()
        self.assertEqual((first_reply.status, first_reply.body), (200, b"origin /toolong\n"))
        # the next reply on this client connection is the answer to the next request
        c.send(request_bytes("GET", o.url("/next?" + NO_STORE), keep=True))
        r = c.reply()
        self.assertEqual((r.status, r.body), (200, b"origin /next\n"))
        self.assertNotIn(b"SPLIT", r.body + c.buf)
        c.close()
        first, second = self.one(o, "/toolong"), self.one(o, "/next")
        self.assertNotEqual(first["conn"], second["conn"], "the connection that sent too much is not kept")
        # what was stored (if anything) has no excess either
        c = Client(p)
        c.send(request_bytes("GET", o.url("/toolong")))
        again = c.reply()
        self.assertEqual(again.body, b"origin /toolong\n")
        self.assertTrue(c.closed(), "bytes after the reply: %r" % c.buf)
        c.close()
        lines = self.log_lines(p, 3)
        self.assertEqual(lines[0].tag, "TCP_MISS")
        self.assertEqual(lines[0].bytes, len(first_reply.head) + 4 + len(first_reply.body),
                         "the client was sent the reply and nothing more")


class Https(ForwardTestCase):
    def test_https_urls_to_a_tls_origin(self):
        o = self.tls_origin()
        # configuration lines, status, error page
        cases = [
            ("sslproxy_cafile %s\n" % o.cafile, 200, None),
            ("sslproxy_flags DONT_VERIFY_PEER\n", 200, None),
            ("", 503, "ERR_CONNECT_FAIL"),
        ]
        for n, (extra, status, page) in enumerate(cases):
            with self.subTest(extra=extra):
                p = self.fproxy(extra)
                r = self.fetch(p, o.url("/tls%d?size=70000" % n))
                self.assertEqual(r.status, status, r.head)
                if page:
                    self.assertEqual(r.error_page(), page)
                else:
                    self.assertEqual(r.body, body_bytes("/tls%d" % n, 70000))
                    line = self.log_lines(p, 1)[0]
                    self.assertEqual((line.tag, line.hierarchy), ("TCP_MISS", "DIRECT"), line.line)
                    self.assertTrue(line.url.startswith("https://127.0.0.1:"), line.line)

    def test_a_pooled_tls_connection_is_reused_without_a_second_handshake(self):
        o = self.tls_origin()
        p = self.fproxy("sslproxy_cafile %s\n" % o.cafile)
        for i in range(3):
            r = self.fetch(p, o.url("/t%d?%s" % (i, NO_STORE)))
            self.assertEqual((r.status, r.body), (200, b"origin /t%d\n" % i))
        self.assertEqual(len(o.connections()), 1, o.connections())
        self.assertEqual([r["seq"] for r in o.requests()], [1, 2, 3])


if __name__ == "__main__":
    harness.main()
