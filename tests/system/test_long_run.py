"""Two minutes of mixed load (hits, misses, revalidations, ranges,
conditional requests and aborted replies): every answer is right, and the
process's resident size, its descriptors and the store's entry count stay
where they were in the first third of the run.  Too slow for the sanitizer
build, where it is skipped (TENVO_SANITIZED)."""

import os
import time
import unittest

from cache_fixture import CacheCase, main
from long_load import MixedLoad, Sampler, config, write_objects
from process_meters import info

SECONDS = float(os.environ.get("TENVO_LONG_RUN_SECONDS", "120"))


@unittest.skipIf(os.environ.get("TENVO_SANITIZED"), "the long run is for the normal build only")
class LongRun(CacheCase):
    def test_mixed_load_stays_bounded(self):
        p = self.proxy(config("PROXYDIR") + "shutdown_lifetime 1 second\n")
        with open(p.conf) as f:
            p.write_config(f.read().replace("PROXYDIR", p.dir))
        r = p.run("-N", "-z", "-f", p.conf)
        self.assertEqual(r.returncode, 0, r.stderr + p.log())
        p.start()
        p.wait_log("Completed Validation Procedure")
        objects = write_objects(self.origin, 120)
        idle_entries = info(p)["entries"]

        sampler = Sampler(p).start()
        load = MixedLoad(p, self.origin, objects).start()
        try:
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline and p.process.poll() is None:
                time.sleep(1)
        finally:
            load.end()
            sampler.end()
        self.assertIsNone(p.process.poll(), "the proxy ended under load\n" + p.log()[-3000:])
        counts = load.stats.counts
        self.assertEqual(load.stats.wrong, [], "wrong answers (%r)" % counts)
        for kind in ("whole", "range", "abort", "conditional"):
            self.assertGreater(counts.get(kind, 0), 10, "too few %s requests: %r" % (kind, counts))
        self.assertEqual(sampler.errors, [])
        self.assertGreaterEqual(len(sampler.samples), 9, sampler.samples)

        first, last = sampler.thirds(1)
        self.assertLessEqual(max(last), max(first) + max(8 * 1024, max(first) // 4),
                             "resident KiB grows: %r" % [s[1] for s in sampler.samples])
        first, last = sampler.thirds(2)
        self.assertLessEqual(max(last), max(first) + 16,
                             "descriptors grow: %r" % [s[2] for s in sampler.samples])
        first, last = sampler.thirds(3)
        self.assertLessEqual(max(last), max(first) + max(50, max(first) // 10),
                             "store entries grow: %r" % [s[3] for s in sampler.samples])
        # the objects kept are at most those of the kinds kept, and those in flight
        self.assertLessEqual(max(last), idle_entries + 2 * 120 + 64)
        bad = [line for line in p.log().splitlines() if "assertion failed" in line or "FATAL" in line]
        self.assertEqual(bad, [])
        # a clean stop after it all (the sanitizers' leak report ends with its own status)
        self.assertEqual(p.stop(), 0, p.stderr()[-3000:])


if __name__ == "__main__":
    main()
