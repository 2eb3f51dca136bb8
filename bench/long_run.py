#!/usr/bin/env python3
"""Half an hour of mixed load on the built tenvo: hits, misses, revalidations,
ranges, conditional requests and aborted replies from several client
threads against an nginx origin, with a ufs cache directory.  Every minute
a line of the process's resident size, descriptors and store entries; at
the end the first third of the run beside the last, the requests by kind,
any wrong answers and any assertion or FATAL line of the cache log.  A
report, not a test (tests/system/test_long_run.py is the two-minute test).

    TENVO_BINARY=build/release/src/tenvo bench/long_run.py [minutes] [threads]
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402
from long_load import MixedLoad, Sampler, config, write_objects  # noqa: E402
from nginx_origin import NginxOrigin  # noqa: E402


def summary(values):
    return "min %d  max %d  last %d" % (min(values), max(values), values[-1]) if values else "no samples"


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    if not harness.BINARY:
        sys.exit("set TENVO_BINARY to the built tenvo")
    origin = NginxOrigin().start()
    p = harness.Proxy(config("PROXYDIR") + "shutdown_lifetime 1 second\n")
    with open(p.conf) as f:
        p.write_config(f.read().replace("PROXYDIR", p.dir))
    try:
        r = p.run("-N", "-z", "-f", p.conf)
        if r.returncode != 0:
            sys.exit("tenvo -z failed:\n" + r.stderr + p.log())
        p.start()
        p.wait_log("Completed Validation Procedure")
        objects = write_objects(origin, 120)
        sampler = Sampler(p, every=10.0).start()
        load = MixedLoad(p, origin, objects, threads=threads).start()
        started = time.monotonic()
        print("%8s %10s %6s %8s %10s" % ("minute", "RSS KiB", "fds", "entries", "requests"))
        shown = 0
        try:
            while time.monotonic() - started < minutes * 60 and p.process.poll() is None:
                time.sleep(1)
                if sampler.samples and len(sampler.samples) >= 6 * (shown + 1):
                    shown += 1
                    _, rss, fds, entries = sampler.samples[-1]
                    print("%8d %10d %6d %8d %10d" % (shown, rss, fds, entries, sum(load.stats.counts.values())),
                          flush=True)
        finally:
            load.end()
            sampler.end()
        elapsed = time.monotonic() - started
        counts = load.stats.counts
        print()
        print("ran %.0f s, %d requests (%.0f/s): %s" % (elapsed, sum(counts.values()),
                                                      sum(counts.values()) / max(elapsed, 1), counts))
        for column, name in ((1, "resident KiB"), (2, "descriptors"), (3, "store entries")):
            first, last = sampler.thirds(column)
            print("%-14s first third: %s; last third: %s" % (name, summary(first), summary(last)))
        print("wrong answers: %d%s" % (len(load.stats.wrong),
                                       "".join("\n  " + w for w in load.stats.wrong)))
        bad = [line for line in p.log().splitlines() if "assertion failed" in line or "FATAL" in line]
        print("assertion or FATAL lines in the cache log: %d%s" % (len(bad), "".join("\n  " + b for b in bad[:20])))
        if p.process.poll() is not None:
            print("tenvo exited with status %s during the run" % p.process.returncode)
    finally:
        p.stop()
        origin.stop()
        p.cleanup()


if __name__ == "__main__":
    main()
