#!/usr/bin/env python3
"""Hits and misses per second through tenvo, nginx's proxy cache and Varnish.

An nginx origin serves a 1 KiB and a 64 KiB file, fresh for an hour, and a
1 KiB reply marked "Cache-Control: no-store".  Each server under test runs
on one core of its own, the origin on another, and wrk drives it from the
remaining cores over 64 keep-alive connections in forward-proxy form: every
request line carries the absolute URL of the origin object (nginx and
Varnish take the absolute form as well, so all three get the same bytes).

- hits: tenvo against nginx as a caching reverse proxy (proxy_cache) and
  Varnish (malloc storage), after one request has filled each cache;
- misses: the no-store reply, which every request fetches again, tenvo
  against nginx's proxy_pass with keep-alive connections to the origin.

One run, one table; a report, not a test.  With TENVO_PERF_DIR set, each
tenvo row is also sampled with perf (call graphs) into that directory, for
`perf report -i FILE` afterwards.  wrk and nginx come from Debian's
wrk and nginx-light packages and Varnish from its varnish package, each
installed here when missing (and only by this script).

    TENVO_BINARY=build/release/src/tenvo bench/forward_rate.py [seconds] [connections]
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402
from client_requests_rate import cpu_seconds, ensure_nginx, start_nginx  # noqa: E402
from hits_rate import ensure_wrk  # noqa: E402

ORIGIN_CORE = 2
SERVER_CORE = 3

# every request of a connection is the same absolute-form GET
WRK_SCRIPT = """
local req
init = function(args)
    req = wrk.format("GET", args[1], {["Connection"] = "keep-alive"})
end
request = function()
    return req
end
"""

OBJECTS = (("hit 1 KiB", "/fresh/1k.bin", 1024), ("hit 64 KiB", "/fresh/64k.bin", 65536))
MISS = ("miss 1 KiB no-store", "/nostore/1k.bin", 1024)


def ensure_varnish():
    path = shutil.which("varnishd") or ("/usr/sbin/varnishd" if os.path.exists("/usr/sbin/varnishd") else None)
    if path:
        return path
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q", "varnish"], check=True, env=env, stdout=subprocess.DEVNULL)
    # the package starts its own instance: only ours runs
    for unit in ("varnish", "varnishncsa"):
        subprocess.run(["service", unit, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("varnishd") or "/usr/sbin/varnishd"


def write_docroot(work, objects):
    """Random bodies of the given sizes under work/www, one file per path."""
    for path, size in objects.items():
        full = os.path.join(work, "www", path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(os.urandom(size))


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def tree_pids(pid):
    """pid and all its descendants."""
    out = [pid]
    for child in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split():
        out += tree_pids(int(child))
    return out


def tree_cpu(pid):
    total = 0.0
    for p in tree_pids(pid):
        try:
            total += cpu_seconds(p)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def run_wrk(wrk, script, proxy_port, url, seconds, connections, cores):
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), wrk, "-t", str(min(4, len(cores))),
                          "-c", str(connections), "-d", "%ds" % seconds, "-s", script,
                          "http://127.0.0.1:%d/" % proxy_port, url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    note = []
    if bad:
        note.append("%s non-2xx" % bad.group(1))
    if errors:
        note.append(errors.group(0))
    return rate, total, "; ".join(note)


def warm(proxy_port, url):
    """One request through the server under test, so that the object is cached."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        while s.recv(65536):
            pass


def measure(rows, name, pid, wrk, script, port, urls, seconds, connections, cores, perf_dir=None):
    for label, url in urls:
        warm(port, url)
        perf = None
        if perf_dir:
            out = os.path.join(perf_dir, "%s.perf.data" % re.sub(r"[^a-z0-9]+", "-", label.lower()))
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-p", str(pid), "-o", out],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cpu0 = tree_cpu(pid)
        rate, total, note = run_wrk(wrk, script, port, url, seconds, connections, cores)
        rows.append((label, name, rate, total, tree_cpu(pid) - cpu0, note))
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    if not harness.BINARY:
        harness.BINARY = os.path.abspath("build/release/src/tenvo")
    available = sorted(os.sched_getaffinity(0))
    client_cores = [c for c in available if c not in (ORIGIN_CORE, SERVER_CORE)] or available
    wrk = ensure_wrk()
    nginx = ensure_nginx()
    varnishd = ensure_varnish()
    work = tempfile.mkdtemp(prefix="tenvo-bench-forward-")
    # nginx started as root reads and writes from an unprivileged worker
    os.chmod(work, 0o755)
    script = os.path.join(work, "absolute.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    write_docroot(work, {path: size for _, path, size in OBJECTS + (MISS,)})

    origin_dir = os.path.join(work, "origin")
    os.makedirs(origin_dir)
    os.chmod(origin_dir, 0o755)
    origin_port = harness.free_port()
    origin = start_nginx(nginx, origin_dir, origin_port, ORIGIN_CORE,
                         "root %s/www;\n"
                         "        location /fresh/ { add_header Cache-Control \"max-age=3600\"; }\n"
                         "        location /nostore/ { add_header Cache-Control \"no-store\"; }" % work)
    hit_urls = [(label, "http://127.0.0.1:%d%s" % (origin_port, path)) for label, path, _ in OBJECTS]
    miss_urls = [(MISS[0], "http://127.0.0.1:%d%s" % (origin_port, MISS[1]))]
    upstream = "upstream origin { server 127.0.0.1:%d; keepalive 64; }" % origin_port
    proxy_common = ("proxy_pass http://origin; proxy_http_version 1.1; "
                    "proxy_set_header Connection \"\";")
    rows = []
    try:
        p = harness.Proxy("debug_options ALL,1\ncache_mem 256 MB\nmaximum_object_size_in_memory 1 MB\n")
        p.start()
        subprocess.run(["taskset", "-a", "-p", "-c", str(SERVER_CORE), str(p.process.pid)],
                       stdout=subprocess.DEVNULL, check=True)
        try:
            measure(rows, "tenvo", p.process.pid, wrk, script, p.port, hit_urls + miss_urls,
                    seconds, connections, client_cores, os.environ.get("TENVO_PERF_DIR"))
        finally:
            p.stop()
            p.cleanup()

        for name, location in (
                ("nginx proxy_cache",
                 "location / { %s proxy_cache objects; proxy_cache_valid 200 1h; }" % proxy_common),
                ("nginx proxy_pass", "location / { %s }" % proxy_common)):
            d = os.path.join(work, name.replace(" ", "-"))
            os.makedirs(d)
            os.chmod(d, 0o755)
            port = harness.free_port()
            extra = upstream + "\n    proxy_cache_path %s/cache levels=1:2 keys_zone=objects:16m max_size=1g;" % d
            ng = start_nginx(nginx, d, port, SERVER_CORE, location, extra)
            try:
                urls = hit_urls if "cache" in name else miss_urls
                measure(rows, name, ng.pid, wrk, script, port, urls, seconds, connections, client_cores)
            finally:
                ng.terminate()
                ng.wait()

        d = os.path.join(work, "varnish")
        os.makedirs(d)
        vcl = os.path.join(d, "default.vcl")
        with open(vcl, "w") as f:
            f.write('vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%d"; }\n' % origin_port)
        port = harness.free_port()
        vd = subprocess.Popen(["taskset", "-c", str(SERVER_CORE), varnishd, "-F", "-j", "none",
                               "-a", "127.0.0.1:%d" % port, "-f", vcl, "-s", "malloc,256m", "-n", d],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not harness.wait_for(lambda: listening(port), timeout=30):
                raise RuntimeError("varnishd did not start")
            measure(rows, "Varnish (malloc)", vd.pid, wrk, script, port, hit_urls, seconds, connections,
                    client_cores)
        finally:
            vd.terminate()
            vd.wait()
    finally:
        origin.terminate()
        origin.wait()
        shutil.rmtree(work, ignore_errors=True)

    print("wrk, %d keep-alive connections in forward-proxy form, %d s per row; server on core %d, "
          "nginx origin on core %d, wrk on cores %s"
          % (connections, seconds, SERVER_CORE, ORIGIN_CORE, ",".join(map(str, client_cores))))
    print("%-22s %-20s %12s %10s %11s  %s" % ("case", "server", "requests/s", "requests", "us CPU/req", "notes"))
    for label, name, rate, total, cpu, note in sorted(rows, key=lambda r: r[0]):
        print("%-22s %-20s %12.0f %10d %11.2f  %s" % (label, name, rate, total,
                                                      cpu * 1e6 / total if total else 0, note))


if __name__ == "__main__":
    main()
