#!/usr/bin/env python3
"""Every benchmark row in one run, one table: tenvo beside nginx and Varnish.

Each server under test runs pinned to one core, a local nginx origin on
another, and wrk drives the load from the remaining cores.  The rows:

- memory hits of 1 KiB and 64 KiB objects over 64 keep-alive connections:
  tenvo, nginx's proxy cache, Varnish (malloc storage), and the ceiling, a
  bare epoll responder answering a fixed reply (bench/epoll_responder.cc);
- disk hits of 16 KiB objects over a working set larger than cache_mem;
- misses of replies marked no-store: tenvo against nginx proxy_pass with
  keep-alive connections to the origin;
- new connections per second, one request per connection;
- 1 KiB hits over 64 busy connections while 4000 and 6000 more stay open
  and idle, against the plain 64-connection figure;
- p50 and p99 latency of every throughput row at half of tenvo's peak rate
  on that row (wrk's per-connection delay paces the load, over as many of
  the row's connections as carry that rate);
- resident size with 6000 idle client connections;
- index memory per object, and the time to "Ready to serve requests." and
  to the end of the rebuild, with a ufs journal of one million entries.

--quick shortens every run and shrinks the object counts, so that the whole
table takes a few minutes.  wrk, nginx and Varnish come from Debian's
packages, installed by the scripts beside this one when missing.  A report,
not a test: it passes or fails nothing.

    bench/run_all.py [--quick] [--binary build/release/src/tenvo] [--out FILE]
"""

import argparse
import hashlib
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from client_requests_rate import ensure_nginx, start_nginx  # noqa: E402
from forward_rate import ensure_varnish, listening, tree_cpu, warm, write_docroot  # noqa: E402
from hits_rate import ensure_wrk  # noqa: E402

ORIGIN_CORE = 2
SERVER_CORE = 3

# Requests for one of COUNT absolute URLs PREFIX<n>SUFFIX, with a Connection
# header; DELAY (ms) paces each connection when it is not 0.
WRK_SCRIPT = """
local reqs = {}
local pause = 0
init = function(args)
    pause = tonumber(args[2])
    local count = tonumber(args[4])
    for i = 1, count do
        local url = args[3]
        if count > 1 then url = url .. (i - 1) .. args[5] end
        reqs[i] = wrk.format("GET", url, {["Connection"] = args[1]})
    end
end
request = function()
    return reqs[math.random(#reqs)]
end
"""
WRK_DELAY = """
delay = function()
    return pause
end
"""


def parse_duration_ms(text):
    m = re.match(r"([0-9.]+)(us|ms|s|m)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


class Load:
    """wrk runs against a server from the client cores."""

    def __init__(self, work, seconds, cores):
        self.wrk = ensure_wrk()
        self.seconds = seconds
        self.cores = cores
        self.plain = os.path.join(work, "load.lua")
        self.paced = os.path.join(work, "paced.lua")
        with open(self.plain, "w") as f:
            f.write(WRK_SCRIPT)
        with open(self.paced, "w") as f:
            f.write(WRK_SCRIPT + WRK_DELAY)

    def run(self, port, url, count=1, suffix="", connections=64, close=False, delay_ms=0, seconds=None):
        script = self.paced if delay_ms else self.plain
        argv = ["taskset", "-c", ",".join(map(str, self.cores)), self.wrk,
                "-t", str(min(4, len(self.cores), connections)), "-c", str(connections),
                "-d", "%ds" % (seconds or self.seconds), "--latency", "-s", script, "http://127.0.0.1:%d/" % port,
                "close" if close else "keep-alive", str(delay_ms), url, str(count), suffix]
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
        res = {"rate": float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1)),
               "total": int(re.search(r"(\d+) requests in", out).group(1)), "note": ""}
        for pct in ("50", "99"):
            m = re.search(r"\s%s(?:\.000)?%%\s+([0-9.]+(?:us|ms|s|m))" % pct, out)
            res["p" + pct] = parse_duration_ms(m.group(1)) if m else None
        notes = []
        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        if bad:
            notes.append("%s non-2xx" % bad.group(1))
        errors = re.search(r"Socket errors:(.*)", out)
        if errors:
            notes.append("socket errors:" + errors.group(1))
        res["note"] = "; ".join(notes)
        return res


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, server, rate="", p50="", p99="", paced="", cpu="", note=""):
        self.rows.append((case, server, rate, p50, p99, paced, cpu, note))

    def text(self, header):
        cols = ("case", "server", "req/s", "p50 ms", "p99 ms", "at req/s", "us CPU/req", "notes")
        widths = [max(len(str(r[i])) for r in self.rows + [cols]) for i in range(len(cols))]
        lines = list(header)

        def line(r):
            return "  ".join(str(v).ljust(widths[i]) if i < 2 or i == 7 else str(v).rjust(widths[i])
                             for i, v in enumerate(r)).rstrip()
        lines.append(line(cols))
        lines.append("  ".join("-" * w for w in widths))
        # each case's servers together, the cases in the order they first ran
        order = {}
        for r in self.rows:
            order.setdefault(r[0], len(order))
        last = None
        for r in sorted(self.rows, key=lambda r: order[r[0]]):
            if last is not None and r[0] != last:
                lines.append("")
            last = r[0]
            lines.append(line(r))
        return "\n".join(lines) + "\n"


class Servers:
    """Starts and stops the servers under test, each pinned to SERVER_CORE."""

    def __init__(self, work, binary):
        self.work = work
        self.binary = binary
        self.nginx = ensure_nginx()
        self.varnishd = ensure_varnish()

    def tenvo(self, extra, cache_mb=1000):
        """tenvo as an administrator runs it: a ufs cache directory of cache_mb
        megabytes, with the access and store logs off, as the peers run here."""
        p = harness.Proxy("debug_options ALL,1\nrequest_timeout 1 hour\naccess_log none\ncache_store_log none\n"
                          + extra + "cache_dir ufs DIR/cache %d 16 256\n" % cache_mb)
        with open(p.conf) as f:
            text = f.read().replace("DIR/cache", os.path.join(p.dir, "cache"))
        p.write_config(text)
        r = p.run("-N", "-z", "-f", p.conf, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("tenvo -z failed: %s" % r.stderr)
        p.start()
        subprocess.run(["taskset", "-a", "-p", "-c", str(SERVER_CORE), str(p.process.pid)],
                       stdout=subprocess.DEVNULL, check=True)
        # A cache directory without a journal is scanned after start-up, one
        # directory per pass: measured meanwhile, a row would count the scan.
        p.wait_log("Completed Validation Procedure", timeout=300)
        return p, p.port, p.process.pid, lambda: (p.stop(), p.cleanup())

    def nginx_proxy(self, name, origin_port, cache):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        os.chmod(d, 0o755)
        port = harness.free_port()
        common = "proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\";"
        if cache:
            location = "location / { %s proxy_cache objects; proxy_cache_valid 200 1h; }" % common
        else:
            location = "location / { %s }" % common
        extra = ("upstream origin { server 127.0.0.1:%d; keepalive 64; }\n"
                 "    proxy_cache_path %s/cache levels=1:2 keys_zone=objects:64m max_size=4g;"
                 % (origin_port, d))
        ng = start_nginx(self.nginx, d, port, SERVER_CORE, location, extra)

        def stop():
            ng.terminate()
            ng.wait()
        return ng, port, ng.pid, stop

    def varnish(self, name, origin_port, storage):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        vcl = os.path.join(d, "default.vcl")
        with open(vcl, "w") as f:
            f.write('vcl 4.1;\nbackend origin { .host = "127.0.0.1"; .port = "%d"; }\n' % origin_port)
        port = harness.free_port()
        storage = storage.replace("DIR", d)
        vd = subprocess.Popen(["taskset", "-c", str(SERVER_CORE), self.varnishd, "-F", "-j", "none",
                               "-a", "127.0.0.1:%d" % port, "-f", vcl, "-s", storage, "-n", d],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_for(lambda: listening(port), timeout=30):
            vd.terminate()
            raise RuntimeError("varnishd did not start")

        def stop():
            vd.terminate()
            vd.wait()
        return vd, port, vd.pid, stop

    def responder(self, body):
        exe = os.path.join(os.path.dirname(self.binary), "..", "bench", "bench_epoll_responder")
        rp = subprocess.Popen(["taskset", "-c", str(SERVER_CORE), exe, "0", str(body)],
                              stdout=subprocess.PIPE, text=True)
        port = int(rp.stdout.readline().split()[1])

        def stop():
            rp.terminate()
            rp.wait()
        return rp, port, rp.pid, stop


def fmt_rate(r):
    return "%.0f" % r


def fmt_ms(v):
    return "-" if v is None else ("%.2f" % v if v < 10 else "%.1f" % v)


def measure(table, load, case, name, pid, port, url, tenvo_peak, **kw):
    """One throughput run and one paced run at half of tenvo's peak; returns the peak."""
    cpu0 = tree_cpu(pid)
    res = load.run(port, url, **kw)
    cpu = tree_cpu(pid) - cpu0
    peak = res["rate"] if tenvo_peak is None else tenvo_peak
    target = peak / 2
    conns = kw.get("connections", 64)
    paced = {"rate": 0, "p50": None, "p99": None, "note": ""}
    if target > 0:
        # wrk's delay is whole milliseconds per connection, so a delay rounded
        # for the row's connections misses the target by up to a third: take
        # the longest delay at which they suffice, and as many of them as
        # carry the target at that delay
        delay = max(1, int(conns * 1000.0 / target))
        paced_conns = max(1, min(conns, int(round(target * delay / 1000.0))))
        # a short trial shows how far the reply wait brings the rate under
        # the target; the measured run adds the connections that make it up
        trial = load.run(port, url, **dict(kw, delay_ms=delay, connections=paced_conns, seconds=2))
        if trial["rate"] > 0:
            paced_conns = max(1, min(2 * conns, int(round(paced_conns * target / trial["rate"]))))
        paced = load.run(port, url, **dict(kw, delay_ms=delay, connections=paced_conns))
    note = "; ".join(n for n in (res["note"], paced["note"]) if n)
    table.add(case, name, fmt_rate(res["rate"]), fmt_ms(paced["p50"]), fmt_ms(paced["p99"]),
              fmt_rate(paced["rate"]), "%.1f" % (cpu * 1e6 / res["total"]) if res["total"] else "-", note)
    print("  %-28s %-22s %10.0f req/s" % (case, name, res["rate"]), flush=True)
    return peak


def memory_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def open_idle(port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        socks.append(s)
    return socks


def write_journal(path, n):
    """A ufs journal of n entries, each a 4 KiB object of its own swap file."""
    now = int(time.time())
    head = struct.pack("<B3xII36x", 3, 1, 48)
    with open(path, "wb") as f:
        f.write(head)
        chunk = []
        for i in range(n):
            key = hashlib.md5(b"\x00http://bench.test/%d" % i).digest()
            chunk.append(struct.pack("<B3xIiiiiIHH16s", 1, i, now, now, -1, now - 100, 4096, 1, 0x20, key))
            if len(chunk) == 65536:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


def startup_rows(table, servers, entries):
    """Start-up times and index memory with a journal of `entries` entries."""
    results = {}
    for n in (0, entries):
        d = tempfile.mkdtemp(prefix="tenvo-bench-ufs-")
        conf = "cache_dir ufs %s/cache 20000 16 256\n" % d

        def prepare(p, n=n, d=d):
            r = p.run("-N", "-z", "-f", p.conf, timeout=120)
            if r.returncode != 0:
                raise RuntimeError("tenvo -z failed: %s" % r.stderr)
            journal = os.path.join(d, "cache", "swap.state")
            write_journal(journal, n)
            # a clean journal: written after the last clean rewrite marker
            open(journal + ".last-clean", "w").close()
            t = time.time()
            os.utime(journal, (t - 10, t - 10))
        p = harness.Proxy("debug_options ALL,1\nrequest_timeout 1 hour\n" + conf)
        prepare(p)
        t0 = time.monotonic()
        p.start(wait=False)
        marks = {"Ready to serve requests.": None, "Finished rebuilding storage from disk.": None,
                 "Completed Validation Procedure": None}
        deadline = t0 + 300
        while time.monotonic() < deadline and None in marks.values():
            log = p.log() if os.path.exists(p.cache_log) else ""
            for k in marks:
                if marks[k] is None and k in log:
                    marks[k] = time.monotonic() - t0
            if p.process.poll() is not None:
                break
            time.sleep(0.005)
        time.sleep(0.5)
        loaded = re.search(r"(\d+) Objects loaded", p.log())
        results[n] = (marks, memory_kb(p.process.pid), int(loaded.group(1)) if loaded else 0)
        p.stop()
        p.cleanup()
        shutil.rmtree(d, ignore_errors=True)
    marks, rss, loaded = results[entries]
    base_rss = results[0][1]
    case = "start-up, %d-entry journal" % entries
    fmt = lambda v: "-" if v is None else "%.2f s" % v  # noqa: E731
    table.add(case, "tenvo", note="Ready to serve requests. after %s" % fmt(marks["Ready to serve requests."]))
    table.add(case, "tenvo", note="rebuild finished after %s, validated after %s (%d objects loaded)"
              % (fmt(marks["Finished rebuilding storage from disk."]),
                 fmt(marks["Completed Validation Procedure"]), loaded))
    per = (rss - base_rss) * 1024.0 / loaded if loaded else 0
    table.add("index memory per object", "tenvo",
              note="%.0f bytes (RSS %d KiB with %d objects, %d KiB with none)" % (per, rss, loaded, base_rss))


def main():
    global SERVER_CORE, ORIGIN_CORE
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="short runs and small object counts")
    ap.add_argument("--binary", default=os.environ.get("TENVO_BINARY") or "build/release/src/tenvo")
    ap.add_argument("--out", default="bench-results.txt", help="file the table is written to")
    ap.add_argument("--seconds", type=int, help="length of each wrk run")
    ap.add_argument("--only", help="run only the cases whose name contains this word")
    ap.add_argument("--cores", help="SERVER,ORIGIN[,LOAD...]: the cores to pin to, so that two runs "
                    "on one machine keep out of each other's way (default %d,%d and the rest)"
                    % (SERVER_CORE, ORIGIN_CORE))
    args = ap.parse_args()
    load_cores = None
    if args.cores:
        given = [int(c) for c in args.cores.split(",")]
        SERVER_CORE, ORIGIN_CORE = given[0], given[1]
        load_cores = given[2:] or None
    harness.BINARY = os.path.abspath(args.binary)
    seconds = args.seconds or (3 if args.quick else 10)
    disk_objects = 2000 if args.quick else 16000
    journal_entries = 200000 if args.quick else 1000000
    idle_counts = (4000, 6000)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 7000)), hard))
    available = sorted(os.sched_getaffinity(0))
    cores = load_cores or [c for c in available if c not in (ORIGIN_CORE, SERVER_CORE)] or available
    work = tempfile.mkdtemp(prefix="tenvo-bench-all-")
    os.chmod(work, 0o755)
    load = Load(work, seconds, cores)
    servers = Servers(work, harness.BINARY)
    table = Table()
    want = lambda case: not args.only or args.only in case  # noqa: E731

    objects = {"/fresh/1k.bin": 1024, "/fresh/64k.bin": 65536, "/nostore/1k.bin": 1024}
    for i in range(disk_objects):
        objects["/fresh/d/%d.bin" % i] = 16384
    write_docroot(work, objects)
    origin_dir = os.path.join(work, "origin")
    os.makedirs(origin_dir)
    os.chmod(origin_dir, 0o755)
    origin_port = harness.free_port()
    origin = start_nginx(servers.nginx, origin_dir, origin_port, ORIGIN_CORE,
                         "root %s/www;\n"
                         "        location /fresh/ { add_header Cache-Control \"max-age=3600\"; }\n"
                         "        location /nostore/ { add_header Cache-Control \"no-store\"; }" % work)
    o = "http://127.0.0.1:%d" % origin_port
    hit_cases = (("memory hit 1 KiB", o + "/fresh/1k.bin", 1024), ("memory hit 64 KiB", o + "/fresh/64k.bin", 65536))
    peaks = {}
    started = time.monotonic()
    try:
        mem_tenvo = "cache_mem 256 MB\nmaximum_object_size_in_memory 1 MB\n"
        peers = (("tenvo", lambda: servers.tenvo(mem_tenvo)),
                 ("nginx proxy_cache", lambda: servers.nginx_proxy("ng-mem", origin_port, True)),
                 ("Varnish (malloc)", lambda: servers.varnish("vn-mem", origin_port, "malloc,256m")))
        # memory hits and new connections: tenvo first, so its peak paces the others
        # ask by the rows' own names, so that a word naming one row (say "64 KiB") runs it
        mem_cases = [c for c, _, _ in hit_cases] + ["new connections 1 KiB hit"] + \
            ["memory hit 1 KiB, %d idle" % n for n in idle_counts]
        for name, start in peers:
            if not any(want(c) for c in mem_cases):
                break
            _, port, pid, stop = start()
            try:
                for case, url, _ in hit_cases:
                    if want(case):
                        warm(port, url)
                        peaks[case] = measure(table, load, case, name, pid, port, url, peaks.get(case))
                case = "new connections 1 KiB hit"
                if want(case):
                    peaks[case] = measure(table, load, case, name, pid, port, hit_cases[0][1], peaks.get(case),
                                          close=True)
                if name == "tenvo" and any(want("memory hit 1 KiB, %d idle" % n) for n in idle_counts):
                    idle = []
                    try:
                        rss0 = memory_kb(pid)
                        have = 0
                        for n in idle_counts:
                            idle += open_idle(port, n - have)
                            have = n
                            time.sleep(1.0)
                            case = "memory hit 1 KiB, %d idle" % n
                            measure(table, load, case, name, pid, port, hit_cases[0][1],
                                    peaks.get("memory hit 1 KiB"))
                        rss = memory_kb(pid)
                        table.add("resident size, %d idle" % have, name,
                                  note="%d KiB (%d KiB before them, %.0f bytes each)"
                                       % (rss, rss0, (rss - rss0) * 1024.0 / have))
                    finally:
                        for s in idle:
                            s.close()
            finally:
                stop()
        if any(want(c) for c, _, _ in hit_cases):
            for case, url, size in hit_cases:
                if want(case):
                    _, port, pid, stop = servers.responder(size)
                    try:
                        measure(table, load, case, "ceiling (epoll responder)", pid, port, url, peaks.get(case))
                    finally:
                        stop()

        case = "disk hit 16 KiB"
        if want(case):
            disk_tenvo = "cache_mem 8 MB\nmaximum_object_size_in_memory 64 KB\n"

            def tenvo_disk():
                return servers.tenvo(disk_tenvo, cache_mb=2000)
            mb = disk_objects * 16 // 1024
            label = "%s (%d objects, %d MB)" % (case, disk_objects, mb)
            for name, start in (("tenvo", tenvo_disk),
                                ("nginx proxy_cache", lambda: servers.nginx_proxy("ng-disk", origin_port, True)),
                                ("Varnish (file)", lambda: servers.varnish("vn-disk", origin_port,
                                                                           "file,DIR/storage.bin,1g"))):
                _, port, pid, stop = start()
                try:
                    for i in range(disk_objects):
                        warm(port, o + "/fresh/d/%d.bin" % i)
                    time.sleep(1.0)
                    peaks[case] = measure(table, load, label, name, pid, port, o + "/fresh/d/", peaks.get(case),
                                          count=disk_objects, suffix=".bin")
                finally:
                    stop()

        case = "miss 1 KiB no-store"
        if want(case):
            for name, start in (("tenvo", lambda: servers.tenvo(mem_tenvo)),
                                ("nginx proxy_pass", lambda: servers.nginx_proxy("ng-pass", origin_port, False))):
                _, port, pid, stop = start()
                try:
                    peaks[case] = measure(table, load, case, name, pid, port, o + "/nostore/1k.bin", peaks.get(case))
                finally:
                    stop()

        if want("start-up") or want("index"):
            startup_rows(table, servers, journal_entries)
    finally:
        origin.terminate()
        origin.wait()
        shutil.rmtree(work, ignore_errors=True)

    header = ["tenvo binary %s (bench script at %s)"
              % (harness.BINARY, subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"],
                                                capture_output=True, text=True).stdout.strip()),
              "wrk %d s per run, 64 keep-alive connections unless the case says otherwise; server on core %d, "
              "nginx origin on core %d, wrk on cores %s%s"
              % (seconds, SERVER_CORE, ORIGIN_CORE, ",".join(map(str, cores)), " (quick)" if args.quick else ""),
              "tenvo: ufs cache directory, access and store logs off (as the peers run here)",
              "p50/p99: latency with the load paced to half of tenvo's peak on the row (achieved rate in 'at req/s')",
              "whole run: %.0f s" % (time.monotonic() - started), ""]
    text = table.text(header)
    sys.stdout.write("\n" + text)
    with open(args.out, "w") as f:
        f.write(text)
    print("written to %s" % args.out)


if __name__ == "__main__":
    main()
