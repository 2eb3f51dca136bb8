#!/usr/bin/env python3
"""The cache manager's counters after a load run, as an administrator reads them.

A local origin (tests/helpers/origin_server.py) serves N distinct objects,
fresh for an hour; client threads fetch each once (misses) and then again
several times (hits) through tenvo over keep-alive connections.  Afterwards
the script prints the "counters" report, the change of each counter during
the run beside what the load itself did, and the "info" page.  A report, not
a test.

    TENVO_BINARY=build/release/src/tenvo bench/counters_after_load.py [objects] [rounds] [threads]
"""

import http.client
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "helpers"))
import harness  # noqa: E402
from origin_server import OriginServer  # noqa: E402


def report(port, action):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.putrequest("GET", "cache_object://localhost/" + action, skip_host=True)
    c.endheaders()
    body = c.getresponse().read().decode("latin-1")
    c.close()
    return body


def counters(port):
    out = {}
    for line in report(port, "counters").splitlines():
        name, sep, value = line.partition(" = ")
        if sep:
            out[name] = value
    return out


def load(port, urls, rounds, sent):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    n = 0
    nbytes = 0
    for _ in range(rounds):
        for url in urls:
            c.request("GET", url, headers={"Connection": "keep-alive"})
            r = c.getresponse()
            nbytes += len(r.read())
            n += 1
    c.close()
    sent.append((n, nbytes))


def main():
    objects = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    size = 8192
    origin = OriginServer().start()
    proxy = harness.Proxy("cache_mem 64 MB\nmaximum_object_size_in_memory 64 KB\n")
    proxy.start()
    try:
        urls = ["http://127.0.0.1:%d/bench/%d?size=%d&Cache-Control=max-age%%3D3600" % (origin.port, i, size)
                for i in range(objects)]
        before = counters(proxy.port)
        # one thread fills the cache, so that every later fetch is a hit
        sent = []
        load(proxy.port, urls, 1, sent)
        workers = [threading.Thread(target=load, args=(proxy.port, urls, rounds, sent)) for _ in range(threads)]
        start = time.monotonic()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - start
        after = counters(proxy.port)
        requests = sum(n for n, _ in sent)
        body_bytes = sum(b for _, b in sent)

        print(report(proxy.port, "counters"))
        print("%-32s %14s %14s" % ("counter", "change", "the load"))
        expected = {
            "client_http.requests": requests + 1,   # and the first counters request
            "client_http.hits": requests - objects,
            "server.all.requests": objects,
            "client_http.kbytes_out": "%d + heads" % (body_bytes // 1024),
            "client_http.hit_kbytes_out": "%d + heads" % ((body_bytes - objects * size) // 1024),
            "server.all.kbytes_in": "%d + heads" % (objects * size // 1024),
        }
        for name in sorted(after):
            try:
                change = float(after[name]) - float(before[name])
            except ValueError:
                continue
            if change or name in expected:
                print("%-32s %14g %14s" % (name, change, expected.get(name, "")))
        print("\nhit phase: %d requests in %.2f s over %d connections (%.0f/s)"
              % (requests - objects, elapsed, threads, (requests - objects) / elapsed))
        print("origin saw %d requests\n" % len(origin.requests()))
        print(report(proxy.port, "info"))
    finally:
        proxy.stop()
        proxy.cleanup()
        origin.stop()


if __name__ == "__main__":
    main()
