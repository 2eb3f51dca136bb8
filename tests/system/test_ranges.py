"""Byte ranges, HEAD and the reply body limit on hits of the stored icons,
with raw connections and with curl as a real client."""

import shutil
import subprocess

import harness
from harness import ProxyTestCase
from test_admission import ICON, KEEP, get, icon_bytes, icon_url
from test_client_requests import Client

NAME = "icon-download.png"


def multipart_parts(body, boundary):
    """The (Content-Range, bytes) of every part of a multipart/byteranges body."""
    delim = b"\r\n--" + boundary.encode()
    assert body.startswith(delim + b"\r\n"), body
    assert body.endswith(delim + b"--\r\n"), body
    parts = []
    for chunk in body[: -len(delim + b"--\r\n")].split(delim)[1:]:
        head, data = chunk[2:].split(b"\r\n\r\n", 1)
        fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n"))
        parts.append((fields["Content-Range"], fields.get("Content-Type"), data))
    return parts


class Ranges(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.p = self.proxy()
        self.p.start()
        self.obj = icon_bytes(NAME)
        self.n = len(self.obj)

    def one(self, data, to_head=False):
        c = Client(self.p)
        try:
            c.send(data)
            return c.reply(to_head=to_head)
        finally:
            c.close()

    def test_single_ranges(self):
        n, obj = self.n, self.obj
        for value, first, last in (("0-0", 0, 0), ("10-19", 10, 19), ("-7", n - 7, n - 1),
                                   ("%d-" % (n - 3), n - 3, n - 1), ("5-100000", 5, n - 1)):
            with self.subTest(value):
                r = self.one(get(icon_url(self.p, NAME), b"Range: bytes=%s\r\n" % value.encode()))
                self.assertEqual(r.status, 206, r.raw_head)
                self.assertEqual(r.header("Content-Range"), "bytes %d-%d/%d" % (first, last, n))
                self.assertEqual(r.header("Content-Length"), str(last - first + 1))
                self.assertEqual(r.body, obj[first:last + 1])
                self.assertEqual(r.header("Content-Type"), "image/png")

    def test_several_ranges_are_multipart_with_the_boundary(self):
        n, obj = self.n, self.obj
        r = self.one(get(icon_url(self.p, NAME), b"Range: bytes=0-9,20-29,-5\r\n"))
        self.assertEqual(r.status, 206, r.raw_head)
        ctype = r.header("Content-Type")
        self.assertTrue(ctype.startswith('multipart/byteranges; boundary="'), ctype)
        boundary = ctype.split('boundary="', 1)[1].rstrip('"')
        self.assertRegex(boundary, r"^tenvo/[^:]+:[0-9A-F]{32}$")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertEqual(multipart_parts(r.body, boundary), [
            ("bytes 0-9/%d" % n, "image/png", obj[0:10]),
            ("bytes 20-29/%d" % n, "image/png", obj[20:30]),
            ("bytes %d-%d/%d" % (n - 5, n - 1, n), "image/png", obj[n - 5:]),
        ])

    def test_ranges_that_become_the_full_reply(self):
        for name, headers in (
                ("beyond the end", b"Range: bytes=100000-\r\n"),
                ("out of order", b"Range: bytes=50-,0-9\r\n"),
                ("not a byte range", b"Range: lines=1-2\r\n"),
                ("If-Range with another tag", b"Range: bytes=0-9\r\nIf-Range: \"nosuch\"\r\n"),
                ("If-Range with another date", b"Range: bytes=0-9\r\nIf-Range: Thu, 01 Jan 1998 00:00:00 GMT\r\n")):
            with self.subTest(name):
                r = self.one(get(icon_url(self.p, NAME), headers))
                self.assertEqual(r.status, 200, r.raw_head)
                self.assertIsNone(r.header("Content-Range"))
                self.assertEqual(r.body, self.obj)

    def test_head_and_hits_keep_one_connection(self):
        c = Client(self.p)
        try:
            c.send(get(icon_url(self.p, NAME), KEEP, method=b"HEAD"))
            r = c.reply(to_head=True)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Length"), str(self.n))
            # a range reaching the end of the object leaves the connection for the next request
            c.send(get(icon_url(self.p, NAME), KEEP + b"Range: bytes=4-\r\n"))
            r = c.reply()
            self.assertEqual(r.status, 206)
            self.assertEqual(r.body, self.obj[4:])
            c.send(get(icon_url(self.p, ICON), KEEP))
            r = c.reply()
            self.assertEqual(r.body, icon_bytes(ICON), "no body bytes of the HEAD reply came before it")
        finally:
            c.close()

    def test_curl_fetches_a_range(self):
        if not shutil.which("curl"):
            self.skipTest("no curl")
        out = subprocess.run(
            ["curl", "-s", "--noproxy", "", "-x", "http://127.0.0.1:%d" % self.p.port, "-r", "3-12",
             icon_url(self.p, NAME)],
            capture_output=True, timeout=20, check=True).stdout
        self.assertEqual(out, self.obj[3:13])


class BodyLimit(ProxyTestCase):
    def test_reply_body_max_size_refuses_larger_replies_only(self):
        small, big = sorted((ICON, NAME), key=lambda name: len(icon_bytes(name)))
        limit = len(icon_bytes(small))
        self.assertLess(limit, len(icon_bytes(big)))
        p = self.proxy("acl all src all\n"
                       "acl lan src 10.0.0.0/8\n"
                       "reply_body_max_size 1 allow lan\n"
                       "reply_body_max_size %d allow all\n" % limit)
        p.start()
        c = Client(p)
        try:
            c.send(get(icon_url(p, small)))
            r = c.reply()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, icon_bytes(small), "at the limit")
        finally:
            c.close()
        c = Client(p)
        try:
            c.send(get(icon_url(p, big)))
            r = c.reply()
            self.assertEqual(r.status, 403, r.raw_head)
            self.assertIn("ERR_TOO_BIG", r.header("X-Tenvo-Error") or "")
        finally:
            c.close()


if __name__ == "__main__":
    harness.main()
