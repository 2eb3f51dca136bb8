"""Internal URLs through the running proxy: which hosts and paths name this
cache's own objects, and the answers to the internal paths the store does
not hold (the digest path, the netdb exchange, anything else)."""

import os

import harness
from harness import NoOriginTestCase, ProxyTestCase
from test_client_requests import Client

SHARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share")
ICON_PATH = "/tenvo-internal-static/icons/icon-dir.png"
DIGEST_TEXT = b"This cache does not suport Cache Digests.\n"


def icon_bytes():
    with open(os.path.join(SHARE, "icons", "icon-dir.png"), "rb") as f:
        return f.read()


def get(url, headers=b"", version=b"1.1"):
    return b"GET %s HTTP/%s\r\nHost: x\r\n%s\r\n" % (url.encode(), version, headers)


def error_id(r):
    return (r.header("X-Tenvo-Error") or "").split()[0]


class Internal(NoOriginTestCase):
    def one(self, p, data):
        c = Client(p)
        try:
            c.send(data)
            return c.reply()
        finally:
            c.close()

    def test_own_names_aliases_and_foreign_hosts(self):
        # a name without a dot reaches clients with append_domain added
        p = self.proxy("global_internal_static off\n"
                       "visible_hostname tenvo-test\nappend_domain .localhost\n"
                       "unique_hostname node7.localhost\nhostname_aliases cache-alias.localhost\n")
        p.start()
        for host, internal in (("tenvo-test.localhost", True),
                               ("node7.localhost", True),
                               ("cache-alias.localhost", True),
                               ("tenvo-test.localhost:%d" % p.port, True),
                               ("other.localhost", False),
                               # URL parsing completes a dotless host in the same way
                               ("tenvo-test", True)):
            with self.subTest(host):
                r = self.one(p, get("http://%s%s" % (host, ICON_PATH)))
                if internal:
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, icon_bytes())
                else:
                    # not ours: an ordinary miss, which forwarding cannot take yet
                    self.assertEqual(r.status, 503)
                    self.assertEqual(error_id(r), "ERR_CANNOT_FORWARD")
        # a bare path on the plain port names this cache's objects
        r = self.one(p, b"GET %s HTTP/1.0\r\n\r\n" % ICON_PATH.encode())
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, icon_bytes())

    def test_global_internal_static_serves_icons_under_any_host(self):
        p = self.proxy()
        p.start()
        # on unless configured off
        r = self.one(p, get("http://other.localhost%s" % ICON_PATH))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, icon_bytes())
        # only the static objects: another internal path under a foreign host is a miss
        r = self.one(p, get("http://other.localhost/tenvo-internal-periodic/store_digest"))
        self.assertEqual(r.status, 503)
        self.assertEqual(error_id(r), "ERR_CANNOT_FORWARD")

    def test_answers_for_paths_the_store_lacks(self):
        p = self.proxy()
        p.start()
        own = "http://tenvo-test.localhost:%d" % p.port

        r = self.one(p, get(own + "/tenvo-internal-periodic/store_digest"))
        self.assertEqual(r.status, 404)
        self.assertEqual(r.header("Content-Type"), "text/plain")
        self.assertEqual(r.body, DIGEST_TEXT)

        # the exchange has no length: it ends with the connection
        c = Client(p)
        try:
            c.send(get(own + "/tenvo-internal-dynamic/netdb", version=b"1.0"))
            raw = c.rest()
        finally:
            c.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), raw)
        self.assertNotIn(b"\r\nContent-Length:", head)
        self.assertEqual(body, b"", "no measurements yet: an empty table")

        for path in ("/tenvo-internal-dynamic/netdbx", "/tenvo-internal-nothing"):
            with self.subTest(path):
                r = self.one(p, get(own + path, b"Authorization: Basic c2VjcmV0OnNlY3JldA==\r\n"
                                                b"Cookie: session=cookie-secret\r\n"))
                self.assertEqual(r.status, 404)
                self.assertEqual(error_id(r), "ERR_INVALID_REQ")
        p.wait_log("internalStart: unknown request:", count=2)
        log = p.log()
        self.assertIn("/tenvo-internal-nothing", log)
        self.assertNotIn("c2VjcmV0OnNlY3JldA==", log)
        self.assertNotIn("cookie-secret", log)

    def test_keep_alive_across_internal_answers(self):
        # answers of 400 and above keep the connection only when told to
        p = self.proxy("persistent_connection_after_error on\n")
        p.start()
        own = "http://tenvo-test.localhost:%d" % p.port
        keep = b"Proxy-Connection: keep-alive\r\n"
        c = Client(p)
        try:
            # pipelined: a stored icon, the fixed 404 and an error page, in order
            c.send(get(own + ICON_PATH, keep) + get(own + "/tenvo-internal-periodic/store_digest", keep) +
                   get(own + "/tenvo-internal-x", keep) + get(own + ICON_PATH, keep))
            got = [c.reply() for _ in range(4)]
        finally:
            c.close()
        self.assertEqual([r.status for r in got], [200, 404, 404, 200])
        self.assertEqual(got[0].body, icon_bytes())
        self.assertEqual(got[1].body, DIGEST_TEXT)
        self.assertEqual(error_id(got[2]), "ERR_INVALID_REQ")
        self.assertEqual(got[3].body, icon_bytes())


if __name__ == "__main__":
    harness.main()
