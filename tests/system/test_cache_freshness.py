"""Which replies are stored and for how long, with an origin whose Date,
Last-Modified, Expires and Cache-Control are exactly what each case
sends, and refresh_pattern rules for replies that give no expiry."""

import time

from cache_fixture import fetch, main, tags
from harness import ProxyTestCase
from scripted_origin import ScriptedOrigin, http_date

HOUR = 3600
DAY = 86400
PAST = "Thu, 01 Jan 1998 00:00:00 GMT"

# path, the reply's headers (from the time it is sent), whether the second
# request two seconds later reaches the origin
CASES = (
    ("/max-age", lambda t: [("Date", http_date(t)), ("Cache-Control", "max-age=3600")], False),
    ("/expires-ahead", lambda t: [("Date", http_date(t)), ("Expires", http_date(t + HOUR))], False),
    ("/max-age-over-expires", lambda t: [("Date", http_date(t)), ("Cache-Control", "max-age=3600"),
                                         ("Expires", PAST)], False),
    # no Date at all: the age limit counts from the reply's arrival
    ("/max-age-without-date", lambda t: [("Cache-Control", "max-age=3600")], False),
    ("/max-age-0-without-date", lambda t: [("Cache-Control", "max-age=0")], True),
    ("/max-age-from-an-old-date", lambda t: [("Date", http_date(t - 2 * HOUR)),
                                            ("Cache-Control", "max-age=3600")], True),
    ("/no-store", lambda t: [("Date", http_date(t)), ("Cache-Control", "no-store"),
                             ("Last-Modified", http_date(t - 10 * DAY))], True),
    ("/private", lambda t: [("Date", http_date(t)), ("Cache-Control", "private, max-age=3600")], True),
    ("/expires-past", lambda t: [("Date", http_date(t)), ("Expires", PAST),
                                 ("Last-Modified", http_date(t - 10 * DAY))], True),
    ("/invalid-expires", lambda t: [("Date", http_date(t)), ("Expires", "0"),
                                    ("Last-Modified", http_date(t - 10 * DAY))], True),
    # the last-modified factor (20% of ten days) keeps it fresh
    ("/modified-long-ago", lambda t: [("Date", http_date(t)), ("Last-Modified", http_date(t - 10 * DAY))], False),
    # fresh only while its age is within the minimum of 0
    ("/no-expiry-no-validator", lambda t: [("Date", http_date(t))], True),
    ("/min-rule/object", lambda t: [("Date", http_date(t))], False),
    ("/max-rule/object", lambda t: [("Date", http_date(t)), ("Last-Modified", http_date(t - 10 * DAY))], True),
)

RULES = ("refresh_pattern /min-rule/ 60 0% 60\n"
         "refresh_pattern /max-rule/ 0 100% 0\n"
         "refresh_pattern . 0 20% 4320\n")


class Freshness(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.origin = ScriptedOrigin()
        self.addCleanup(self.origin.stop)

    def script(self, path, headers, then=None):
        def answer(n):
            if n > 1 and then:
                return then(n)
            return 200, headers(time.time()) + [("Content-Type", "application/octet-stream")], \
                b"body %d of %s\n" % (n, path.encode()), 0
        self.origin.scripts[path] = answer

    def cache_proxy(self):
        p = self.proxy(RULES)
        with open(p.conf, "a") as f:
            f.write("access_log %s tenvo\n" % p.path("access.log"))
        return p.start()

    def test_the_second_request_is_a_hit_only_while_fresh(self):
        p = self.cache_proxy()
        for path, headers, _ in CASES:
            self.script(path, headers)
        for path, _, _ in CASES:
            r = fetch(p, self.origin.url(path))
            self.assertEqual((r.status, r.body), (200, b"body 1 of %s\n" % path.encode()), r.head)
        time.sleep(2.2)
        for path, _, reaches in CASES:
            with self.subTest(path):
                r = fetch(p, self.origin.url(path))
                self.assertEqual(r.status, 200, r.head)
                self.assertEqual(len(self.origin.requests(path)), 2 if reaches else 1)
                self.assertEqual(r.body, b"body %d of %s\n" % (2 if reaches else 1, path.encode()))
                second = tags(p, self.origin.url(path), 2)[1]
                if reaches:
                    self.assertNotIn(second, ("TCP_HIT/200", "TCP_MEM_HIT/200"))
                else:
                    self.assertEqual(second, "TCP_MEM_HIT/200")

    def test_a_stale_object_revalidated_with_its_own_date(self):
        p = self.cache_proxy()
        lm = http_date(time.time() - 10 * DAY)
        self.script("/revalidated", lambda t: [("Date", http_date(t)), ("Cache-Control", "max-age=0"),
                                                ("Last-Modified", lm)],
                    then=lambda n: (304, [("Date", http_date(time.time())), ("Cache-Control", "max-age=3600")],
                                    b"", 0))
        url = self.origin.url("/revalidated")
        first = fetch(p, url)
        time.sleep(1.1)
        second = fetch(p, url)
        self.assertEqual(second.status, 200, second.head)
        self.assertEqual(second.body, first.body)
        self.assertEqual(second.header("Last-Modified"), lm)
        method, headers = self.origin.requests("/revalidated")[1]
        self.assertEqual(headers.get("if-modified-since"), lm)
        # the 304's max-age made it fresh: no third request reaches the origin
        third = fetch(p, url)
        self.assertEqual(third.body, first.body)
        self.assertEqual(len(self.origin.requests("/revalidated")), 2)
        self.assertEqual(tags(p, url, 3), ["TCP_MISS/200", "TCP_REFRESH_HIT/200", "TCP_MEM_HIT/200"])

    def test_a_failed_revalidation_serves_the_old_object_unchanged(self):
        p = self.cache_proxy()
        lm = http_date(time.time() - 10 * DAY)
        failures = (
            ("/fails-500", (500, [("Date", http_date(time.time())), ("Content-Type", "text/html"),
                                  ("Cache-Control", "max-age=86400"), ("Expires", http_date(time.time() + DAY)),
                                  ("X-From-The-Error", "yes")], b"<p>internal error</p>", 0)),
            ("/fails-closed", (None, [], b"", 0)),
        )
        firsts = {}
        for path, failure in failures:
            self.script(path, lambda t: [("Date", http_date(t)), ("Cache-Control", "max-age=1"),
                                         ("Last-Modified", lm)],
                        then=lambda n, failure=failure: failure)
            firsts[path] = fetch(p, self.origin.url(path))
            self.assertEqual(firsts[path].status, 200, firsts[path].head)
        time.sleep(2.2)
        for path, _ in failures:
            with self.subTest(path):
                url = self.origin.url(path)
                r = fetch(p, url)
                self.assertEqual(r.status, 200, r.head)
                self.assertEqual(r.body, firsts[path].body)
                for field in ("Content-Type", "Cache-Control", "Expires", "Last-Modified", "Date"):
                    self.assertEqual(r.header(field), firsts[path].header(field), field)
                self.assertIsNone(r.header("X-From-The-Error"))
                self.assertEqual(tags(p, url, 2), ["TCP_MISS/200", "TCP_REF_FAIL_HIT/200"])
                self.assertEqual(self.origin.requests(path)[1][1].get("if-modified-since"), lm)


if __name__ == "__main__":
    main()
