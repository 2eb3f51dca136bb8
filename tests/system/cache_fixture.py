"""What the cache-behaviour tests share: a proxy that logs every
transaction, an nginx origin, requests read to the proxy's close, and the
access-log tag of each transaction."""

import unittest

from harness import ProxyTestCase, recv_until_close, wait_for
from nginx_origin import NginxOrigin


class Answer:
    def __init__(self, status, headers, body, head):
        self.status, self.headers, self.body, self.head = status, headers, body, head

    def header(self, name):
        return self.headers.get(name.lower())


def fetch(p, url, headers=b"", method=b"GET", timeout=30):
    """One HTTP/1.0 request on its own connection, read to the proxy's close.
    A body shorter or longer than the Content-Length sent fails the test."""
    with p.connect(timeout=timeout) as s:
        s.sendall(b"%s %s HTTP/1.0\r\n%s\r\n" % (method, url.encode(), headers))
        data = recv_until_close(s)
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no complete reply head: %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    answer = Answer(int(lines[0].split()[1]), fields, body, head.decode("latin-1"))
    length = answer.header("Content-Length")
    if method != b"HEAD" and length is not None and int(length) != len(body):
        raise AssertionError("Content-Length %s but %d body bytes\n%s" % (length, len(body), answer.head))
    return answer


def access_lines(p):
    try:
        with open(p.path("access.log"), errors="replace") as f:
            return [line.split() for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def tags(p, url, count):
    """The "TAG/status" of the first count transactions for url, waiting for them."""
    def mine():
        return [f[3] for f in access_lines(p) if len(f) > 6 and f[6] == url]
    wait_for(lambda: len(mine()) >= count, timeout=10)
    return mine()


UFS = "cache_dir ufs {dir}/cache 200 4 8\n"


class CacheCase(ProxyTestCase):
    """A test with an nginx origin, stopped at the end."""

    def setUp(self):
        super().setUp()
        self.origin = NginxOrigin().start()
        self.addCleanup(self.origin.stop)

    def cache_proxy(self, extra="", ufs=False, start=True):
        """A proxy logging to access.log, with a ufs cache directory when asked."""
        # objects of 5 MB are above the default maximum_object_size
        p = self.proxy("maximum_object_size 16 MB\n" + extra + ("cache_dir PLACEHOLDER\n" if ufs else ""))
        with open(p.conf) as f:
            text = f.read()
        if ufs:
            text = text.replace("cache_dir PLACEHOLDER\n", UFS.format(dir=p.dir))
        text += "access_log %s tenvo\n" % p.path("access.log")
        p.write_config(text)
        if ufs:
            r = p.run("-N", "-z", "-f", p.conf)
            self.assertEqual(r.returncode, 0, r.stderr + p.log())
        if start:
            p.start()
            if ufs:
                p.wait_log("Completed Validation Procedure")
        return p

    def assertBody(self, answer, data, what=""):
        """Bodies compared byte for byte, reported by their first difference."""
        if answer.body != data:
            at = next((i for i, (a, b) in enumerate(zip(answer.body, data)) if a != b),
                      min(len(answer.body), len(data)))
            self.fail("%s: body of %d bytes differs from the origin's %d bytes at byte %d\n%s"
                      % (what, len(answer.body), len(data), at, answer.head))


def swapped_out(p, url):
    """Whether the store log records url written to disk."""
    try:
        with open(p.path("store.log"), errors="replace") as f:
            return any(" SWAPOUT " in line and url in line for line in f)
    except FileNotFoundError:
        return False


def main():
    unittest.main(verbosity=2)
