"""Variants of one URL kept apart by the origin's Vary: Accept-Encoding: a
client that accepts gzip gets the compressed form and one that does not
gets the plain text; each variant is then a hit with its own body.  nginx
compresses on the fly (its gzip form carries a weak ETag, W/"x", beside the
plain form's "x"); a scripted origin gives each form an ETag of its own or
none."""

import gzip
import time

from cache_fixture import CacheCase, fetch, main, tags
from scripted_origin import ScriptedOrigin, http_date

TEXT = b"".join(b"line %06d of a text that compresses well\n" % i for i in range(400))
GZIP = b"Accept-Encoding: gzip\r\n"
# gzip, plain, then each again
ASKS = ((GZIP, "gzip"), (b"", None), (GZIP, "gzip"), (b"", None))
PLACES = (("memory", False, "maximum_object_size_in_memory 1 MB\n"), ("disk", True, ""))


class Variants(CacheCase):
    def ask(self, p, url):
        """The four requests of ASKS, each body checked; the access-log tags."""
        for headers, encoding in ASKS:
            r = fetch(p, url, headers)
            self.assertEqual(r.status, 200, r.head)
            self.assertEqual(r.header("Content-Encoding"), encoding, r.head)
            self.assertIn("accept-encoding", (r.header("Vary") or "").lower(), r.head)
            body = gzip.decompress(r.body) if encoding else r.body
            self.assertEqual(body, TEXT, "variant %s" % encoding)
            if encoding:
                self.assertLess(len(r.body), len(TEXT))
        return tags(p, url, len(ASKS))

    def assertHits(self, got, ufs):
        self.assertEqual(got[:2], ["TCP_MISS/200", "TCP_MISS/200"])
        if ufs:
            # the plain text is above maximum_object_size_in_memory, its gzip form may not be
            self.assertIn(got[2], ("TCP_HIT/200", "TCP_MEM_HIT/200"))
            self.assertEqual(got[3], "TCP_HIT/200")
        else:
            self.assertEqual(got[2:], ["TCP_MEM_HIT/200"] * 2)

    def test_each_variant_is_a_hit_with_its_own_body(self):
        scripted = ScriptedOrigin()
        self.addCleanup(scripted.stop)
        for tagged in (True, False):
            path = "/tagged" if tagged else "/untagged"

            def answer(n, path=path, tagged=tagged):
                zipped = "gzip" in scripted.requests(path)[n - 1][1].get("accept-encoding", "")
                headers = [("Date", http_date(time.time())), ("Cache-Control", "max-age=3600"),
                           ("Vary", "Accept-Encoding"), ("Content-Type", "text/plain")]
                if tagged:
                    headers.append(("ETag", '"zipped"' if zipped else '"plain"'))
                if zipped:
                    headers.append(("Content-Encoding", "gzip"))
                return 200, headers, gzip.compress(TEXT) if zipped else TEXT, 0
            scripted.scripts[path] = answer
        for place, ufs, extra in PLACES:
            for path in ("/tagged", "/untagged"):
                with self.subTest(place=place, path=path):
                    p = self.cache_proxy(extra, ufs=ufs)
                    before = len(scripted.requests(path))
                    self.assertHits(self.ask(p, scripted.url(path)), ufs)
                    self.assertEqual(len(scripted.requests(path)) - before, 2, "one fetch per variant")
                    p.stop()

    def test_nginx_gzip_variants_have_the_right_bodies(self):
        for place, ufs, extra in PLACES:
            with self.subTest(place):
                p = self.cache_proxy(extra, ufs=ufs)
                path = "/fresh/%s.txt" % place
                self.origin.write(path, TEXT)
                got = self.ask(p, self.origin.url(path))
                self.assertEqual(got[:2], ["TCP_MISS/200", "TCP_MISS/200"])
                self.assertIn(got[2], ("TCP_HIT/200", "TCP_MEM_HIT/200"), "the gzip variant")
                encodings = [r[4].split('ae="', 1)[1].split('"', 1)[0] for r in self.origin.requests(path)]
                self.assertEqual(encodings[0], "gzip")
                p.stop()

    def test_nginx_plain_variant_stays_a_hit_after_the_gzip_one(self):
        """The plain request's If-None-Match with the gzip variant's weak tag
        is answered 304 with the strong one, which names no variant held:
        the plain variant is then fetched, stored and found again."""
        p = self.cache_proxy("maximum_object_size_in_memory 1 MB\n")
        self.origin.write("/fresh/weak.txt", TEXT)
        self.assertHits(self.ask(p, self.origin.url("/fresh/weak.txt")), False)


if __name__ == "__main__":
    main()
