"""Variants of one URL kept apart by the origin's Vary: Accept-Encoding:
nginx compresses the text for a client that accepts gzip and sends it
plain to one that does not; each variant is then a hit with its own body."""

import gzip

from cache_fixture import CacheCase, fetch, main, tags

TEXT = b"".join(b"line %06d of a text that compresses well\n" % i for i in range(400))


class Variants(CacheCase):
    def test_gzip_and_identity_are_two_variants(self):
        for name, ufs, extra in (("memory", False, "maximum_object_size_in_memory 1 MB\n"), ("disk", True, "")):
            with self.subTest(name):
                p = self.cache_proxy(extra, ufs=ufs)
                path = "/fresh/%s.txt" % name
                self.origin.write(path, TEXT)
                url = self.origin.url(path)
                asks = ((b"Accept-Encoding: gzip\r\n", "gzip"), (b"", None),
                        (b"Accept-Encoding: gzip\r\n", "gzip"), (b"", None))
                for headers, encoding in asks:
                    r = fetch(p, url, headers)
                    self.assertEqual(r.status, 200, r.head)
                    self.assertEqual(r.header("Content-Encoding"), encoding, r.head)
                    self.assertIn("accept-encoding", (r.header("Vary") or "").lower(), r.head)
                    body = gzip.decompress(r.body) if encoding else r.body
                    self.assertEqual(body, TEXT, "variant %s" % encoding)
                    if encoding:
                        self.assertLess(len(r.body), len(TEXT))
                got = tags(p, url, 4)
                self.assertEqual(got[:2], ["TCP_MISS/200", "TCP_MISS/200"])
                if ufs:
                    # the plain text is above maximum_object_size_in_memory, its gzip form may not be
                    self.assertIn(got[2], ("TCP_HIT/200", "TCP_MEM_HIT/200"))
                    self.assertEqual(got[3], "TCP_HIT/200")
                else:
                    self.assertEqual(got[2:], ["TCP_MEM_HIT/200"] * 2)
                self.assertEqual(self.origin.fetches(path), 2, "one fetch per variant")
                encodings = sorted(r[4].split('ae="', 1)[1].split('"', 1)[0] for r in self.origin.requests(path))
                self.assertEqual(len(encodings), 2)
                self.assertEqual(sum("gzip" in e for e in encodings), 1, encodings)
                p.stop()


if __name__ == "__main__":
    main()
