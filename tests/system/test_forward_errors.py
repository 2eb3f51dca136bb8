"""Misses that go wrong on the way to the origin: names that do not
resolve, ports that refuse or never answer, origins that close, stay silent
or answer with something that is not a good reply, and the size limits of
replies; which error page the client gets, and how many times the proxy
tried (counted at the origin)."""

import os
import time
import urllib.parse

import harness
from forwarding import Blackhole, Client, ForwardTestCase, NameServer, request_bytes


def raw(origin, data, path="/raw"):
    """The URL at which the origin answers with exactly these bytes."""
    return origin.url(path + "?" + urllib.parse.urlencode({"data": data.decode("latin-1")}))


class Unreachable(ForwardTestCase):
    def test_a_name_that_does_not_resolve_fails_at_once(self):
        ns = NameServer()
        self.addCleanup(ns.close)
        o = self.origin()
        hosts = os.path.join(self.tmpdir(), "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 origin.test\n")
        p = self.proxy("hosts_file %s\n" % hosts)
        with open(p.conf) as f:
            text = f.read().replace("dns_nameservers %s" % harness.UNUSED_NAMESERVER,
                                    "dns_nameservers %s" % ns.address)
        p.write_config(text + "access_log %s tenvo\n" % p.path("access.log"))
        p.start()

        # a name from the hosts file reaches the origin under that name
        r = self.fetch(p, "http://origin.test:%d/named" % o.port)
        self.assertEqual((r.status, r.body), (200, b"origin /named\n"))
        self.assertIn(("Host", "origin.test:%d" % o.port), o.requests("/named")[0]["headers"])

        started = time.monotonic()
        r = self.fetch(p, "http://nowhere.test:%d/lost" % o.port)
        self.assertEqual((r.status, r.error_page()), (503, "ERR_DNS_FAIL"), r.head)
        self.assertLess(time.monotonic() - started, 2.0, "a direct hop whose name fails is not retried")
        self.assertTrue(ns.questions, "the name server was asked")
        self.assertEqual(o.requests("/lost"), [])
        line = self.log_lines(p, 2)[1]
        self.assertEqual((line.tag, line.status), ("TCP_MISS", 503), line.line)

    def test_a_closed_port_gives_connect_fail(self):
        p = self.fproxy()
        port = harness.free_port()
        r = self.fetch(p, "http://127.0.0.1:%d/nobody" % port)
        self.assertEqual((r.status, r.error_page()), (503, "ERR_CONNECT_FAIL"), r.head)

    def test_connect_timeout_and_forward_timeout(self):
        hole = Blackhole()
        self.addCleanup(hole.close)
        # configuration, least and most seconds until the error: three tries of
        # two seconds each (timeouts are checked once a second, so the first
        # may end early), or one try cut short by what is left of forward_timeout
        cases = [("connect_timeout 2 seconds\n", 4.0, 12.0),
                 ("connect_timeout 1 minute\nforward_timeout 1 second\n", 0.0, 2.5)]
        for extra, least, most in cases:
            with self.subTest(extra=extra):
                p = self.fproxy(extra)
                started = time.monotonic()
                r = self.fetch(p, "http://127.0.0.1:%d/hole" % hole.port)
                took = time.monotonic() - started
                self.assertEqual((r.status, r.error_page()), (504, "ERR_CONNECT_FAIL"), r.head)
                self.assertTrue(least <= took <= most, "answered after %.1f s" % took)


class Retries(ForwardTestCase):
    def test_an_origin_that_closes_is_tried_three_times(self):
        o = self.origin()
        p = self.fproxy()
        # method, body, connections the origin sees: a request with a body
        # that has been passed on is never sent again
        for method, body, tries in (("GET", None, 3), ("HEAD", None, 3), ("POST", b"q=1", 1)):
            with self.subTest(method=method):
                before = len(o.connections())
                r = self.fetch(p, o.url("/close"), method=method, body=body)
                self.assertEqual(r.status, 502, r.head)
                if method != "HEAD":
                    self.assertEqual(r.error_page(), "ERR_ZERO_SIZE_OBJECT")
                self.assertEqual(len(o.connections()) - before, tries, o.connections()[before:])

    def test_read_timeout_on_a_silent_origin(self):
        o = self.origin()
        # configuration, requests the origin sees: each attempt waits read_timeout;
        # retries stop once forward_timeout has passed
        for extra, tries in (("read_timeout 2 seconds\n", 3),
                             ("read_timeout 2 seconds\nforward_timeout 4 seconds\n", 2)):
            with self.subTest(extra=extra):
                p = self.fproxy(extra)
                before = len(o.requests())
                started = time.monotonic()
                r = self.fetch(p, o.url("/silent"))
                took = time.monotonic() - started
                self.assertEqual((r.status, r.error_page()), (504, "ERR_READ_TIMEOUT"), r.head)
                self.assertEqual(len(o.requests()) - before, tries)
                # each try waits its two seconds (the first may end up to a second early)
                self.assertGreaterEqual(took, 2.0 * tries - 1.2)

    def test_a_truncated_body_is_passed_on_and_not_retried(self):
        o = self.origin()
        p = self.fproxy()
        c = Client(p)
        c.send(request_bytes("GET", o.url("/truncate")))
        head = c.reply(head_only=True)
        self.assertEqual((head.status, head.header("content-length")), (200, "1000"))
        rest = c._rest()
        self.assertEqual(len(rest), 100, "what the origin sent, then the close")
        c.close()
        self.assertEqual(len(o.connections()), 1, "data was passed on: no retry")


class BadReplies(ForwardTestCase):
    def test_replies_that_are_not_good_http(self):
        o = self.origin()
        p = self.fproxy()
        # name, bytes the origin sends, status, error page
        cases = [
            ("status line without a number", b"HTTP/1.0 abc\r\nContent-Length: 2\r\n\r\nok", 502, "ERR_INVALID_RESP"),
            ("status line out of range", b"HTTP/1.0 999999 Big\r\nContent-Length: 2\r\n\r\nok", 502, "ERR_INVALID_RESP"),
            ("negative status", b"HTTP/1.0 -5 Neg\r\nContent-Length: 2\r\n\r\nok", 502, "ERR_INVALID_RESP"),
            ("status below 100", b"HTTP/1.0 099 Low\r\nContent-Length: 2\r\n\r\nok", 502, "ERR_INVALID_RESP"),
            ("empty reply", b"", 502, "ERR_ZERO_SIZE_OBJECT"),
        ]
        for n, (name, data, status, page) in enumerate(cases):
            with self.subTest(name):
                path = "/raw%d" % n
                before = len(o.connections())
                r = self.fetch(p, raw(o, data, "/raw"), headers=[("X-Case", str(n))])
                self.assertEqual((r.status, r.error_page()), (status, page), r.head)
                expected = 3 if page == "ERR_ZERO_SIZE_OBJECT" else 1
                self.assertEqual(len(o.connections()) - before, expected, "tries for " + path)

    def test_a_reply_without_status_line_is_passed_as_http_0_9(self):
        o = self.origin()
        p = self.fproxy()
        data = b"hello, this is not HTTP at all\n" * 3
        r = self.fetch(p, raw(o, data))
        self.assertIsNone(r.status, "no status line is made up")
        self.assertEqual(r.body, data)
        self.assertEqual(len(o.connections()), 1)

    def test_reply_header_size_limit(self):
        o = self.origin()
        p = self.fproxy("reply_header_max_size 1 KB\n")

        def reply_of(header_size):
            start = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-Pad: "
            pad = header_size - len(start) - 4
            head = start + b"p" * pad + b"\r\n\r\n"
            self.assertEqual(len(head), header_size)
            return head + b"ok"

        r = self.fetch(p, raw(o, reply_of(1024)))
        self.assertEqual((r.status, r.body), (200, b"ok"), "a header of exactly the limit passes")
        before = len(o.connections())
        r = self.fetch(p, raw(o, reply_of(1025)))
        self.assertEqual((r.status, r.error_page()), (502, "ERR_TOO_BIG"), r.head)
        self.assertEqual(len(o.connections()) - before, 1, "not retried")
        r = self.fetch(p, raw(o, b"HTTP/1.0 200 OK\r\nX-Pad: " + b"p" * 2000))
        self.assertEqual((r.status, r.error_page()), (502, "ERR_TOO_BIG"), "a header that never ends")

    def test_reply_body_size_limit(self):
        o = self.origin()
        p = self.fproxy("acl all src 0.0.0.0/0.0.0.0\nreply_body_max_size 1000 allow all\n")
        for size, status in ((1000, 200), (1001, 403)):
            with self.subTest(size=size):
                r = self.fetch(p, o.url("/b%d?size=%d" % (size, size)))
                self.assertEqual(r.status, status, r.head)
                if status == 403:
                    self.assertEqual(r.error_page(), "ERR_TOO_BIG")
                else:
                    self.assertEqual(len(r.body), size)


if __name__ == "__main__":
    harness.main()
