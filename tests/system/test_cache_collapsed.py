"""Collapsed forwarding: concurrent misses for one URL share one origin
fetch, a GET is never joined to a HEAD's fetch, and a private reply is never given
to the requests that joined it."""

import os
import threading
import time

from cache_fixture import fetch, main
from harness import ProxyTestCase, wait_for
from scripted_origin import ScriptedOrigin, http_date

CLIENTS = 50


class Collapsed(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.origin = ScriptedOrigin()
        self.addCleanup(self.origin.stop)
        self.p = self.proxy("collapsed_forwarding on\nmaximum_object_size_in_memory 1 MB\n").start()

    def concurrent(self, url, count=CLIENTS, headers=b"", method=b"GET"):
        """count requests sent at once; each one's Answer (or the exception it raised)."""
        gate = threading.Barrier(count)
        out = [None] * count

        def one(i):
            gate.wait()
            try:
                out[i] = fetch(self.p, url, headers, method)
            except Exception as e:  # reported by the test with the others
                out[i] = e
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        return out

    def test_concurrent_misses_make_one_fetch(self):
        body = os.urandom(100000)
        self.origin.scripts["/shared"] = lambda n: (200, [("Date", http_date(time.time())),
                                                          ("Cache-Control", "max-age=3600"),
                                                          ("Content-Type", "application/octet-stream")], body, 1.0)
        answers = self.concurrent(self.origin.url("/shared"))
        for i, a in enumerate(answers):
            self.assertFalse(isinstance(a, Exception), "client %d: %r" % (i, a))
            self.assertEqual(a.status, 200, a.head)
            self.assertTrue(a.body == body, "client %d got %d other bytes" % (i, len(a.body)))
        self.assertEqual(len(self.origin.requests("/shared")), 1)

    def test_a_get_does_not_join_a_head_in_progress(self):
        # the HEAD's answer has no body: a GET joined to it would get none
        body = os.urandom(5000)
        self.origin.scripts["/head"] = lambda n: (200, [("Date", http_date(time.time())),
                                                        ("Cache-Control", "max-age=3600"),
                                                        ("Content-Type", "application/octet-stream")], body, 1.5)
        got = {}
        head = threading.Thread(target=lambda: got.setdefault(
            "head", fetch(self.p, self.origin.url("/head"), method=b"HEAD")))
        head.start()
        wait_for(lambda: self.origin.requests("/head"), timeout=10)
        r = fetch(self.p, self.origin.url("/head"))
        head.join(30)
        self.assertEqual(r.status, 200, r.head)
        self.assertEqual(r.body, body)
        self.assertEqual(got["head"].status, 200, got["head"].head)
        self.assertEqual(got["head"].body, b"")
        self.assertEqual(got["head"].header("Content-Length"), str(len(body)))
        self.assertEqual([m for m, _ in self.origin.requests("/head")], ["HEAD", "GET"])

    def test_a_private_reply_is_not_served_to_joined_requests(self):
        self.origin.scripts["/mine"] = lambda n: (
            200, [("Date", http_date(time.time())), ("Cache-Control", "private"),
                  ("Content-Type", "text/plain")], b"private reply number %d\n" % n, 1.0)
        answers = self.concurrent(self.origin.url("/mine"))
        private = []
        for i, a in enumerate(answers):
            self.assertFalse(isinstance(a, Exception), "client %d: %r" % (i, a))
            if a.status == 200 and a.body.startswith(b"private reply number "):
                private.append(a.body)
        self.assertTrue(private, "no client got the reply")
        # each private body went to the one client whose request fetched it
        self.assertEqual(len(private), len(set(private)), sorted(private))
        self.assertLessEqual(len(private), len(self.origin.requests("/mine")))


if __name__ == "__main__":
    main()
