"""Objects on a ufs directory across restarts: after a clean stop every
object is a disk hit with the origin's bytes; after kill -9 in the middle
of a load, objects may be lost but every one still served is the origin's,
byte for byte."""

import os
import signal
import threading
import time

from cache_fixture import CacheCase, fetch, main, swapped_out, tags
from harness import wait_for

SIZES = (1000, 4000, 20000, 64 * 1024, 300000, 1024 * 1024, 5 * 1024 * 1024)


class Restarts(CacheCase):
    def objects(self, count):
        """count objects of the sizes above, written at the origin: {url: bytes}."""
        out = {}
        for i in range(count):
            path = "/fresh/o%03d.bin" % i
            out[self.origin.url(path)] = self.origin.write(path, os.urandom(SIZES[i % len(SIZES)]))
        return out

    def test_a_clean_restart_gives_back_the_same_hits(self):
        # idle connections to the origin would hold the stop for the whole grace period
        p = self.cache_proxy("shutdown_lifetime 1 second\n", ufs=True)
        objects = self.objects(14)
        for url, data in objects.items():
            self.assertBody(fetch(p, url), data, url)
        self.assertTrue(wait_for(lambda: all(swapped_out(p, u) for u in objects), 30), "not all swapped out")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(30), 0)
        self.assertIn("storeDirWriteCleanLogs: Starting...", p.log())

        p.start()
        p.wait_log("Rebuilding storage in %s (CLEAN)" % p.path("cache"))
        p.wait_log("Completed Validation Procedure", count=2)
        for url, data in objects.items():
            r = fetch(p, url)
            self.assertEqual(r.status, 200, r.head)
            self.assertBody(r, data, url)
            self.assertEqual(tags(p, url, 2), ["TCP_MISS/200", "TCP_HIT/200"], url)
        for url in objects:
            self.assertEqual(self.origin.fetches(url[url.index("/", 7):]), 1, url)

    def test_a_dirty_restart_loses_objects_but_serves_none_wrong(self):
        p = self.cache_proxy(ufs=True)
        objects = self.objects(42)
        urls = sorted(objects)
        # the first half on disk before the load
        for url in urls[:21]:
            self.assertBody(fetch(p, url), objects[url], url)
        wait_for(lambda: all(swapped_out(p, u) for u in urls[:21]), 30)

        stop = threading.Event()
        served = []

        def load(offset):
            i = offset
            while not stop.is_set():
                try:
                    served.append(fetch(p, urls[i % len(urls)], timeout=5).status)
                except (OSError, AssertionError):
                    pass
                i += 7
        threads = [threading.Thread(target=load, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        time.sleep(1.5)
        p.process.kill()
        p.wait_exit(20)
        stop.set()
        for t in threads:
            t.join(30)
        self.assertTrue(served, "no request was answered under load")

        p.start()
        p.wait_log("Rebuilding storage in %s (DIRTY)" % p.path("cache"), count=2)
        p.wait_log("Completed Validation Procedure", count=2)
        before = {url: self.origin.fetches(url[url.index("/", 7):]) for url in urls}
        kept = 0
        for url in urls:
            r = fetch(p, url)
            self.assertEqual(r.status, 200, r.head)
            self.assertBody(r, objects[url], url)
            if self.origin.fetches(url[url.index("/", 7):]) == before[url]:
                kept += 1
        self.assertGreater(kept, 0, "every object was lost")


if __name__ == "__main__":
    main()
