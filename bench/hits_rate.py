#!/usr/bin/env python3
"""Hits per second on an icon object, beside nginx serving the same file.

Starts the built tenvo on loopback (through the system tests' harness),
where the listing icons are objects in the store, and nginx serving the
icon directory as static files, each pinned to a core of its own, and
drives both with wrk over 64 keep-alive connections from the other cores.
One run, one table; a report, not a test.

wrk and nginx come from Debian's packages (wrk, nginx-light), installed
here when they are missing (and only by this script).

    TENVO_BINARY=build/release/src/tenvo bench/hits_rate.py [seconds] [connections]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402
from client_requests_rate import SERVER_CORES, cpu_seconds, ensure_nginx, start_nginx  # noqa: E402

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "share", "icons")


def ensure_wrk():
    if shutil.which("wrk"):
        return shutil.which("wrk")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q", "wrk"], check=True, env=env, stdout=subprocess.DEVNULL)
    return shutil.which("wrk")


def run_wrk(wrk, url, seconds, connections, cores):
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), wrk, "-t", str(min(4, len(cores))),
                          "-c", str(connections), "-d", "%ds" % seconds,
                          # an HTTP/1.0 server keeps a connection only when asked
                          "-H", "Connection: keep-alive", url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if bad:
        print("%s: %s answers were not 2xx or 3xx" % (url, bad.group(1)))
    return rate, total


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    if not harness.BINARY:
        harness.BINARY = os.path.abspath("build/release/src/tenvo")
    available = sorted(os.sched_getaffinity(0))
    client_cores = [c for c in available if c not in SERVER_CORES] or available
    wrk = ensure_wrk()
    nginx = ensure_nginx()
    icon = sorted(f for f in os.listdir(ICONS) if not f.startswith("."))[0]
    size = os.path.getsize(os.path.join(ICONS, icon))
    rows = []

    p = harness.Proxy("debug_options ALL,1\nacl all src 0.0.0.0/0.0.0.0\nhttp_access allow all\n")
    p.start()
    subprocess.run(["taskset", "-p", "-c", str(SERVER_CORES[0]), str(p.process.pid)],
                   stdout=subprocess.DEVNULL, check=True)
    try:
        url = "http://127.0.0.1:%d/tenvo-internal-static/icons/%s" % (p.port, icon)
        cpu0 = cpu_seconds(p.process.pid)
        rate, total = run_wrk(wrk, url, seconds, connections, client_cores)
        rows.append(("tenvo (icon hit)", rate, total, cpu_seconds(p.process.pid) - cpu0))
    finally:
        p.stop()
        p.cleanup()

    d = tempfile.mkdtemp(prefix="tenvo-bench-nginx-")
    port = harness.free_port()
    ng = start_nginx(nginx, d, port, SERVER_CORES[1],
                     "location /tenvo-internal-static/icons/ { alias %s/; }" % os.path.abspath(ICONS))
    try:
        children = subprocess.run(["pgrep", "-P", str(ng.pid)], capture_output=True, text=True).stdout.split()
        worker = int(children[0]) if children else ng.pid
        cpu0 = cpu_seconds(worker)
        rate, total = run_wrk(wrk, "http://127.0.0.1:%d/tenvo-internal-static/icons/%s" % (port, icon),
                              seconds, connections, client_cores)
        rows.append(("nginx (static file)", rate, total, cpu_seconds(worker) - cpu0))
    finally:
        ng.terminate()
        ng.wait()
        shutil.rmtree(d, ignore_errors=True)

    print("wrk, %d keep-alive connections, %d s per server, servers on cores %s, object %s (%d bytes)"
          % (connections, seconds, ",".join(map(str, SERVER_CORES)), icon, size))
    print("%-22s %14s %12s %12s" % ("server", "requests/s", "requests", "us CPU/req"))
    for name, rate, total, cpu in rows:
        print("%-22s %14.0f %12d %12.2f" % (name, rate, total, cpu * 1e6 / total if total else 0))
    print("tenvo/nginx: %.2f" % (rows[0][1] / rows[1][1]))


if __name__ == "__main__":
    main()
