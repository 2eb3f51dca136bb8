#!/usr/bin/env python3
"""Memory held per idle client connection of a running tenvo.

Starts the built tenvo on loopback (through the system tests' harness),
opens N idle client connections in steps, and reports the growth of the
process's resident and heap memory per connection.  A report, not a test:
it passes or fails nothing.

    TENVO_BINARY=build/release/src/tenvo bench/client_conn_memory.py [N]
"""

import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402


def memory_kb(pid):
    """VmRSS and VmData of the process, in kilobytes."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmData"):
                out[name] = int(value.split()[0])
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    if not harness.BINARY:
        harness.BINARY = os.path.abspath("build/release/src/tenvo")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 200)), hard))
    p = harness.Proxy("request_timeout 1 hour\n")
    p.start()
    conns = []
    try:
        # a first batch warms the pools, so what follows is the steady cost
        for _ in range(100):
            conns.append(p.connect(timeout=10))
        time.sleep(0.5)
        before = memory_kb(p.process.pid)
        for _ in range(n):
            conns.append(p.connect(timeout=10))
        # the proxy accepts at most 10 per readiness event: let it catch up
        time.sleep(1.0)
        after = memory_kb(p.process.pid)
        for name in ("VmRSS", "VmData"):
            grown = (after[name] - before[name]) * 1024
            print("%s: %d bytes for %d idle connections, %.0f bytes each"
                  % (name, grown, n, grown / n))
    finally:
        for c in conns:
            c.close()
        p.stop()
        p.cleanup()


if __name__ == "__main__":
    main()
