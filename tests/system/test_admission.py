"""Requests through the access lists, the URL rewriter and the dispatch to the
store: denials and their pages, rewriter answers, TRACE, PURGE,
only-if-cached, forwarding loops and hits on the stored icons.  Until
forwarding exists a miss is answered "cannot forward" (503)."""

import email.utils
import os
import re
import socket
import subprocess
import time

import harness
from harness import NoOriginTestCase, ProxyTestCase, wait_for
from test_client_requests import Client, Port

SHARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share")
REWRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers", "url_rewriter.py")
BASIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers", "basic_auth_users.py")
KEEP = b"Proxy-Connection: keep-alive\r\n"
ICON = "icon-dir.png"


def icon_url(p, name=ICON):
    return "http://tenvo-test.localhost:%d/tenvo-internal-static/icons/%s" % (p.port, name)


def icon_bytes(name=ICON):
    with open(os.path.join(SHARE, "icons", name), "rb") as f:
        return f.read()


def get(url, headers=b"", method=b"GET"):
    return b"%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method, url.encode(), headers)


def error_id(r):
    return (r.header("X-Tenvo-Error") or "").split()[0]


class Admission(NoOriginTestCase):
    def start(self, extra=""):
        """A started proxy with these lines and an access log in its directory."""
        p = self.proxy(extra)
        with open(p.conf) as f:
            text = f.read()
        p.write_config(text + "access_log %s tenvo\n" % p.path("access.log"))
        p.start()
        return p

    def one(self, p, data, to_head=False):
        c = Client(p)
        try:
            c.send(data)
            return c.reply(to_head=to_head)
        finally:
            c.close()

    def access_lines(self, p, count):
        path = p.path("access.log")

        def lines():
            try:
                with open(path) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        self.assertTrue(wait_for(lambda: len(lines()) >= count), lines())
        return lines()

    # -- http_access and its pages -----------------------------------------

    def test_access_lists_allow_deny_and_second_list(self):
        p = self.start("acl blocked dstdomain blocked.example\nacl late dstdomain late.example\n"
                       "acl all2 src 0.0.0.0/0\n"
                       "http_access deny blocked\nhttp_access allow all2\n"
                       "http_access2 deny late\nhttp_access2 allow all2\n")
        for url, status, page in (("http://blocked.example/", 403, "ERR_ACCESS_DENIED"),
                                  ("http://late.example/", 403, "ERR_ACCESS_DENIED"),
                                  ("http://open.example/", 503, "ERR_CANNOT_FORWARD")):
            with self.subTest(url):
                r = self.one(p, get(url))
                self.assertEqual(r.status, status)
                self.assertEqual(error_id(r), page)
        lines = self.access_lines(p, 3)
        self.assertIn("TCP_DENIED/403", lines[0])
        self.assertIn("TCP_DENIED/403", lines[1])
        self.assertIn("TCP_MISS/503", lines[2])

    def test_authentication_acl_denial_asks_for_credentials(self):
        users = os.path.join(self.proxy().dir, "users")
        accel = harness.free_port()
        p = self.start("auth_param basic program /usr/bin/python3 %s %s\n"
                        "auth_param basic realm tenvo-test\n"
                        "acl users proxy_auth REQUIRED\nhttp_access allow users\n"
                        "http_port 127.0.0.1:%d defaultsite=site.example\n" % (BASIC, users, accel))
        r = self.one(p, get("http://secret.example/"))
        self.assertEqual(r.status, 407)
        self.assertEqual(error_id(r), "ERR_CACHE_ACCESS_DENIED")
        self.assertIn('realm="tenvo-test"', r.header("Proxy-Authenticate") or "")
        r = self.one(Port(accel), b"GET /x HTTP/1.1\r\nHost: site.example\r\n\r\n")
        self.assertEqual(r.status, 401)
        self.assertIn('realm="tenvo-test"', r.header("WWW-Authenticate") or "")

    # -- the URL rewriter --------------------------------------------------

    def test_rewriter_redirects_and_changes_urls(self):
        lines = os.path.join(self.proxy().dir, "rewriter-lines")
        p = self.start("persistent_connection_after_error on\nurl_rewrite_program /usr/bin/python3 %s %s\n"
                       "url_rewrite_children 1\n" % (REWRITER, lines))
        c = Client(p)
        try:
            # a redirect answer, a new URL, then no rewrite, all on one connection
            c.send(get("http://a.example/redirect", KEEP))
            r = c.reply()
            self.assertEqual(r.status, 302)
            self.assertEqual(r.header("Location"), "http://moved.test/")
            c.send(get("http://a.example/rewrite", KEEP))
            r = c.reply()
            self.assertEqual(r.status, 503)
            # the miss was for the new URL; the log keeps the URL the client asked for
            self.assertIn(b"http://rewritten.test/new", r.body)
            self.assertNotIn(b"a.example", r.body)
            c.send(get("http://a.example/plain", KEEP))
            r = c.reply()
            self.assertEqual(r.status, 503)
        finally:
            c.close()
        log = self.access_lines(p, 3)
        self.assertIn(" http://a.example/redirect ", log[0])
        self.assertIn(" http://a.example/rewrite ", log[1])
        self.assertIn(" http://a.example/plain ", log[2])
        with open(lines) as f:
            seen = f.read().splitlines()
        self.assertEqual([s.split(" ")[0] for s in seen],
                         ["http://a.example/redirect", "http://a.example/rewrite", "http://a.example/plain"])

    def test_rewriter_redirect_skips_the_second_list_and_access_filter_bypasses(self):
        lines = os.path.join(self.proxy().dir, "rewriter-lines")
        p = self.start("url_rewrite_program /usr/bin/python3 %s %s\n"
                        "acl skip dstdomain skip.example\nacl any src 0.0.0.0/0\nurl_rewrite_access deny skip\nurl_rewrite_access allow any\n"
                        "acl never dstdomain a.example\nhttp_access2 deny never\n" % (REWRITER, lines))
        r = self.one(p, get("http://a.example/redirect"))
        self.assertEqual(r.status, 302, "http_access2 is not consulted for a rewriter redirect")
        r = self.one(p, get("http://a.example/other"))
        self.assertEqual((r.status, error_id(r)), (403, "ERR_ACCESS_DENIED"))
        r = self.one(p, get("http://skip.example/redirect"))
        self.assertEqual(r.status, 503, "the rewriter is not asked")
        with open(lines) as f:
            seen = [s.split(" ")[0] for s in f.read().splitlines()]
        self.assertEqual(seen, ["http://a.example/redirect", "http://a.example/other"])

    def test_rewriter_answers_that_name_a_group_or_are_malformed(self):
        lines = os.path.join(self.proxy().dir, "rewriter-lines")
        p = self.start("url_rewrite_program /usr/bin/python3 %s %s\n" % (REWRITER, lines))
        for url, shown, status in (("http://a.example/group", b"http://grouped.test/x", 503),
                                   ("http://a.example/bad302", b"http://a.example/bad302", 503),
                                   ("http://a.example/echo", b"http://a.example/echo", 503)):
            with self.subTest(url):
                r = self.one(p, get(url))
                self.assertEqual(r.status, status)
                self.assertIsNone(r.header("Location"))
                self.assertIn(shown, r.body)
        log = p.log()
        self.assertIn("clientRedirectDone: bad input: 302", log)
        self.assertEqual(log.count("clientRedirectDone: bad input"), 1)

    # -- TRACE, PURGE, only-if-cached ------------------------------------

    def test_trace_with_max_forwards(self):
        p = self.start()
        req = b"TRACE http://t.example/path HTTP/1.1\r\nHost: t.example\r\nMax-Forwards: 0\r\nX-Probe: 1\r\n\r\n"
        r = self.one(p, req)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain")
        self.assertEqual(r.body, b"TRACE /path HTTP/1.0\r\nHost: t.example\r\nMax-Forwards: 0\r\nX-Probe: 1\r\n\r\n")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        r = self.one(p, req.replace(b"Max-Forwards: 0", b"Max-Forwards: 3"))
        self.assertEqual((r.status, error_id(r)), (503, "ERR_CANNOT_FORWARD"))
        log = self.access_lines(p, 2)
        self.assertIn("TCP_HIT/200", log[0])
        self.assertIn("TCP_MISS/503", log[1])

    def test_purge_needs_a_method_acl(self):
        p = self.start()
        r = self.one(p, get("http://gone.example/", method=b"PURGE"))
        self.assertEqual((r.status, error_id(r)), (403, "ERR_ACCESS_DENIED"))

        q = self.start("acl purge method PURGE\nacl any src 0.0.0.0/0\nhttp_access allow purge\n"
                        "http_access allow any\n")
        r = self.one(q, get("http://gone.example/", method=b"PURGE"))
        self.assertEqual(r.status, 404)
        self.assertEqual(r.header("Content-Length"), "0")
        # the stored icons are not for purging
        r = self.one(q, get(icon_url(q), method=b"PURGE"))
        self.assertEqual((r.status, error_id(r)), (403, "ERR_ACCESS_DENIED"))
        r = self.one(q, get(icon_url(q)))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, icon_bytes())

    def test_only_if_cached(self):
        p = self.start()
        cc = b"Cache-Control: only-if-cached\r\n"
        r = self.one(p, get("http://absent.example/", cc))
        self.assertEqual((r.status, error_id(r)), (504, "ERR_ONLY_IF_CACHED_MISS"))
        r = self.one(p, get(icon_url(p), cc))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, icon_bytes())

    # -- forwarding loops --------------------------------------------------

    def test_forwarding_loop_refused_on_an_accelerator_port_only(self):
        accel = harness.free_port()
        p = self.start("http_port 127.0.0.1:%d defaultsite=site.example\n" % accel)
        via = self.one(p, get(icon_url(p))).header("Via")
        self.assertTrue(via, "hits carry this cache's Via")
        loop = b"Via: %s\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\n" % via.encode()
        r = self.one(Port(accel), b"GET /x HTTP/1.1\r\nHost: site.example\r\n" + loop + b"\r\n")
        self.assertEqual((r.status, error_id(r)), (403, "ERR_ACCESS_DENIED"))
        # on the proxy port the loop is only noted
        r = self.one(p, get("http://site.example/x", loop))
        self.assertEqual(r.status, 503)
        log = p.log()
        self.assertEqual(log.count("WARNING: Forwarding loop detected for:"), 2)
        self.assertNotIn("c2VjcmV0OnNlY3JldA==", log)
        lines = self.access_lines(p, 3)
        self.assertIn("TCP_DENIED/403", lines[1])

    # -- hits ---------------------------------------------------------------

    def test_icon_hits_and_errors_keep_the_connection(self):
        p = self.start("persistent_connection_after_error on\n"
                       "acl blocked dstdomain blocked.example\nacl any src 0.0.0.0/0\n"
                       "http_access deny blocked\nhttp_access allow any\n")
        c = Client(p)
        try:
            got = []
            for data in (get(icon_url(p), KEEP), get("http://blocked.example/", KEEP),
                         get(icon_url(p, "icon-binary.png"), KEEP), get("http://miss.example/", KEEP),
                         get(icon_url(p), KEEP, method=b"HEAD")):
                c.send(data)
                r = c.reply(to_head=data.startswith(b"HEAD"))
                got.append(r)
            self.assertEqual([r.status for r in got], [200, 403, 200, 503, 200])
            self.assertEqual(got[0].body, icon_bytes())
            self.assertEqual(got[2].body, icon_bytes("icon-binary.png"))
            self.assertEqual(got[0].header("Content-Type"), "image/png")
            for r in (got[0], got[2], got[4]):
                self.assertEqual(r.header("X-Cache"), "HIT from tenvo-test.localhost")
                # the icons are this cache's own objects: dated now, never aged
                self.assertIsNone(r.header("Age"))
                self.assertLess(abs(email.utils.parsedate_to_datetime(r.header("Date")).timestamp() - time.time()), 5)
            self.assertEqual(got[1].header("X-Cache"), "MISS from tenvo-test.localhost")
            self.assertEqual(got[4].body, b"")
            # pipelined hits come back in order on the same connection
            c.send(get(icon_url(p, "icon-binary.png"), KEEP) + get(icon_url(p), KEEP))
            self.assertEqual(c.reply().body, icon_bytes("icon-binary.png"))
            self.assertEqual(c.reply().body, icon_bytes())
        finally:
            c.close()
        lines = self.access_lines(p, 7)
        tags = [l.split()[3].split("/")[0] for l in lines]
        self.assertTrue(all(t in ("TCP_HIT", "TCP_MEM_HIT") for t in (tags[0], tags[2], tags[4])), tags)
        self.assertEqual(tags[1], "TCP_DENIED")
        self.assertEqual(tags[3], "TCP_MISS")

    def test_conditional_hit_answers_not_modified(self):
        p = self.start()
        first = self.one(p, get(icon_url(p)))
        lm = first.header("Last-Modified")
        if lm is None:
            self.skipTest("the icons carry no Last-Modified")
        r = self.one(p, get(icon_url(p), b"If-Modified-Since: %s\r\n" % lm.encode()))
        self.assertEqual(r.status, 304)
        self.assertEqual(r.body, b"")
        r = self.one(p, get(icon_url(p), b"If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, icon_bytes())
        lines = self.access_lines(p, 3)
        self.assertIn("TCP_IMS_HIT/304", lines[1])
        self.assertIn("TCP_IMS_HIT/200", lines[2])

    def test_curl_gets_an_icon_through_the_proxy(self):
        p = self.start()
        out = subprocess.run(["curl", "-s", "-o", "-", "-D", "/dev/stderr", "--noproxy", "",
                              "-x", "http://127.0.0.1:%d" % p.port, icon_url(p)],
                             capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, icon_bytes())
        self.assertIn(b"X-Cache: HIT from tenvo-test.localhost", out.stderr)


if __name__ == "__main__":
    harness.main()
