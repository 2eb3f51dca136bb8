"""Byte ranges served from the store on objects fetched from the origin:
1000 bytes in memory and 5 MB on disk, single and multipart, each part
checked against the slice of the origin's file."""

import os

from cache_fixture import CacheCase, fetch, main, swapped_out, tags
from harness import wait_for
from test_ranges import multipart_parts

MB = 1024 * 1024


class CachedRanges(CacheCase):
    def check(self, p, url, data, ctype):
        n = len(data)
        for value, first, last in (("0-0", 0, 0), ("10-19", 10, 19), ("-7", n - 7, n - 1),
                                   ("%d-" % (n - 3), n - 3, n - 1), ("%d-%d" % (n // 2, n // 2 + 99), n // 2, n // 2 + 99),
                                   ("5-%d" % (n * 2), 5, n - 1)):
            with self.subTest(n=n, range=value):
                r = fetch(p, url, b"Range: bytes=%s\r\n" % value.encode())
                self.assertEqual(r.status, 206, r.head)
                self.assertEqual(r.header("Content-Range"), "bytes %d-%d/%d" % (first, last, n))
                self.assertBody(r, data[first:last + 1], value)
                self.assertEqual(r.header("Content-Type"), ctype)
        width = min(1000, n // 10)
        parts = [(0, 9), (n // 3, n // 3 + width - 1), (n - 5, n - 1)]
        r = fetch(p, url, b"Range: bytes=%s\r\n" % ",".join("%d-%d" % s for s in parts).encode())
        self.assertEqual(r.status, 206, r.head)
        ctype_sent = r.header("Content-Type")
        self.assertTrue(ctype_sent.startswith('multipart/byteranges; boundary="'), ctype_sent)
        boundary = ctype_sent.split('boundary="', 1)[1].rstrip('"')
        self.assertEqual(multipart_parts(r.body, boundary),
                         [("bytes %d-%d/%d" % (a, b, n), ctype, data[a:b + 1]) for a, b in parts])
        # none of the ranges went to the origin
        self.assertEqual(self.origin.fetches(url[url.index("/", 7):]), 1)

    def test_ranges_of_a_small_object_in_memory(self):
        p = self.cache_proxy()
        data = self.origin.write("/fresh/small.bin", os.urandom(1000))
        url = self.origin.url("/fresh/small.bin")
        self.assertBody(fetch(p, url), data)
        self.check(p, url, data, "application/octet-stream")
        self.assertEqual(set(tags(p, url, 8)[1:]), {"TCP_MEM_HIT/206"})

    def test_ranges_of_a_large_object_on_disk(self):
        p = self.cache_proxy(ufs=True)
        data = self.origin.write("/fresh/large.bin", os.urandom(5 * MB))
        url = self.origin.url("/fresh/large.bin")
        self.assertBody(fetch(p, url), data)
        self.assertTrue(wait_for(lambda: swapped_out(p, url), 20), "not written to disk")
        self.check(p, url, data, "application/octet-stream")
        self.assertEqual(set(tags(p, url, 8)[1:]), {"TCP_HIT/206"})


if __name__ == "__main__":
    main()
