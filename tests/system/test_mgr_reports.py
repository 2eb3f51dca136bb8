"""The cache manager's reports against a running proxy: every action of the
menu answers, the counters move by exactly what a known load did, the
history reports before any sample, the runtime pages during a slow transfer,
and an object listing of more than 100000 entries that never holds up other
clients."""

import hashlib
import os
import re
import socket
import struct
import threading
import time

import harness
from forwarding import Client, ForwardTestCase, request_bytes
from harness import wait_for

# The first line of every report of a proxy without peers or delay pools.
FIRST_LINES = {
    "mem": re.compile(r"^Current memory usage:$"),
    "cbdata": re.compile(r"^\d+ cbdata entries$"),
    "events": re.compile(r"^Last event to run: \S+$"),
    "ipcache": re.compile(r"^IP Cache Statistics:$"),
    "fqdncache": re.compile(r"^FQDN Cache Statistics:$"),
    "idns": re.compile(r"^Internal DNS Statistics:$"),
    "http_headers": re.compile(r"^$"),
    "menu": re.compile(r"^ mem {19}\tMemory Utilization\tpublic$"),
    "counters": re.compile(r"^sample_time = \d+\.\d+ \(.* GMT\)$"),
    "5min": re.compile(r"^sample_start_time = \d+\.\d+ \(.* GMT\)$"),
    "60min": re.compile(r"^sample_start_time = \d+\.\d+ \(.* GMT\)$"),
    "utilization": re.compile(r"^Cache Utilisation:$"),
    "histograms": re.compile(r"^client_http\.all_svc_time histogram:$"),
    "info": re.compile(r"^Tenvo Object Cache: Version \S+$"),
    "filedescriptors": re.compile(r"^Active file descriptors:$"),
    "objects": re.compile(r"^KEY [0-9A-F]{32}$"),
    "vm_objects": re.compile(r"^KEY [0-9A-F]{32}$"),
    "openfd_objects": re.compile(r"^$"),
    "pending_objects": re.compile(r"^KEY [0-9A-F]{32}$"),
    "client_objects": re.compile(r"^KEY [0-9A-F]{32}$"),
    "io": re.compile(r"^HTTP I/O$"),
    "active_requests": re.compile(r"^Connection: 0x[0-9a-f]+$"),
    "peer_select": re.compile(r"^peer digests are disabled; no stats is available\.$"),
    "digest_stats": re.compile(r"^$"),
    "storedir": re.compile(r"^Store Directory Statistics:$"),
    "store_check_cachable_stats": re.compile(r"^Category\t Count$"),
    "store_io": re.compile(r"^Store IO Interface Stats$"),
    "pconn": re.compile(r"^Client-side persistent connection counts:$"),
    "refresh": re.compile(r"^$"),
    "forward": re.compile(r"^Status\ttry#1\ttry#2"),
    "client_list": re.compile(r"^Cache Clients:$"),
    "config": re.compile(r"^visible_hostname tenvo-test\.localhost$|^\S+ "),
}


def ask(p, action, timeout=30.0):
    """An HTTP/1.0 request for a cache_object action: status and body text."""
    c = Client(p, timeout=timeout)
    try:
        c.send(b"GET cache_object://localhost/%s HTTP/1.0\r\n\r\n" % action.encode())
        r = c.reply()
    finally:
        c.close()
    return r.status, r.body.decode("latin-1")


def counters(p):
    status, text = ask(p, "counters")
    assert status == 200, text
    out = {}
    for line in text.splitlines():
        name, sep, value = line.partition(" = ")
        if sep:
            out[name] = value
    return out


def write_journal(path, urls, now):
    """A clean ufs journal naming one file per URL (the files need not exist:
    the index is rebuilt from the journal alone)."""
    header = bytes([3, 0, 0, 0]) + struct.pack("<II", 1, 48) + bytes(36)
    with open(path, "wb") as f:
        f.write(header)
        for filen, url in enumerate(urls):
            key = hashlib.md5(b"\x01" + url.encode()).digest()  # GET and the URL
            f.write(struct.pack("<B3xiiiiiIHH16s", 1, filen, now, now, now + 86400, now - 60,
                                1000, 1, 0x20, key))


class Reports(ForwardTestCase):

    def test_every_menu_action_answers_with_its_first_line(self):
        p = self.fproxy("cachemgr_passwd cfgpw config\n")
        status, menu = ask(p, "menu")
        self.assertEqual(status, 200)
        actions = {}
        for line in menu.splitlines():
            m = re.match(r"^ (\S+) *\t([^\t]+)\t(\S+)$", line)
            self.assertIsNotNone(m, repr(line))
            actions[m.group(1)] = m.group(3)
        for name in ("info", "filedescriptors", "objects", "vm_objects", "openfd_objects",
                     "pending_objects", "client_objects", "io", "active_requests",
                     "peer_select", "digest_stats", "counters", "5min", "60min",
                     "utilization", "histograms"):
            self.assertEqual(actions.get(name), "public", name)
        self.assertEqual(actions["config"], "protected")
        for name, kind in actions.items():
            if kind == "hidden":
                continue
            with self.subTest(action=name):
                status, body = ask(p, name + ("@cfgpw" if kind == "protected" else ""))
                self.assertEqual(status, 200, body[:300])
                self.assertIn(name, FIRST_LINES, "a report this test does not know yet")
                first = body.split("\n", 1)[0]
                self.assertRegex(first, FIRST_LINES[name])

    def test_counters_move_by_exactly_the_load(self):
        origin = self.origin()
        p = self.fproxy()
        before = counters(p)
        size = 3000
        urls = [origin.url("/known/%d?size=%d&Cache-Control=max-age%%3D600" % (i, size)) for i in range(4)]
        for url in urls:
            r = self.fetch(p, url)
            self.assertEqual((r.status, len(r.body)), (200, size))
        # the same objects again: three memory hits
        for url in urls[:3]:
            r = self.fetch(p, url)
            self.assertEqual((r.status, len(r.body)), (200, size))
        self.log_lines(p, 8)  # the first counters request and the seven fetches are logged
        after = counters(p)
        delta = lambda name: int(after[name]) - int(before[name])
        self.assertEqual(delta("client_http.requests"), 8, "seven fetches and the first counters request")
        self.assertEqual(delta("client_http.hits"), 3)
        self.assertEqual(delta("client_http.errors"), 0)
        self.assertEqual(delta("server.all.requests"), 4)
        self.assertEqual(delta("server.http.requests"), 4)
        # bodies alone: 7 x 3000 bytes out, 4 x 3000 in, 3 x 3000 from hits
        self.assertGreaterEqual(delta("client_http.kbytes_out"), 7 * size // 1024)
        self.assertLessEqual(delta("client_http.kbytes_out"), 7 * size // 1024 + 8)
        self.assertGreaterEqual(delta("client_http.hit_kbytes_out"), 3 * size // 1024)
        self.assertLessEqual(delta("client_http.hit_kbytes_out"), 3 * size // 1024 + 4)
        self.assertGreaterEqual(delta("server.all.kbytes_in"), 4 * size // 1024)
        self.assertLessEqual(delta("server.all.kbytes_in"), 4 * size // 1024 + 4)
        self.assertEqual(len(origin.requests()), 4)
        # the runtime page counts the same requests
        status, info = ask(p, "info")
        m = re.search(r"\tNumber of HTTP requests received:\t(\d+)\n", info)
        self.assertEqual(int(m.group(1)), int(after["client_http.requests"]) + 1)
        status, io = ask(p, "io")
        m = re.search(r"^HTTP I/O\nnumber of reads: (\d+)\n", io)
        self.assertGreaterEqual(int(m.group(1)), 4, io)

    def test_history_reports_before_the_first_sample(self):
        p = self.fproxy()
        status, text = ask(p, "utilization")
        self.assertEqual(status, 200)
        for section in ("Last 5 minutes:", "Last 15 minutes:", "Last hour:", "Last 8 hours:",
                        "Last day:", "Last 3 days:"):
            self.assertIn("\n%s\n(no values recorded yet)\n\n" % section, text)
        self.assertIn("\nTotals since cache startup:\nsample_time = ", text)
        for action in ("5min", "60min"):
            status, text = ask(p, action)
            self.assertEqual(status, 200)
            self.assertIn("client_http.requests = 0.000000/sec\n", text)
        status, info = ask(p, "info")
        self.assertIn("\tRequest Hit Ratios:\t5min: 0.0%, 60min: 0.0%\n", info)
        self.assertIn("\tByte Hit Ratios:\t5min: 0.0%, 60min: 0.0%\n", info)
        self.assertIn("\tMean Object Size:\t0.00 KB\n", info)
        self.assertNotIn("\tUP Time:\t0.000 seconds\n", info)

    def test_runtime_pages_during_a_slow_transfer(self):
        origin = self.origin()
        p = self.fproxy("cachemgr_passwd secretpw active_requests\n")
        url = origin.url("/slowly?delay=5")
        done = {}

        def slow():
            done["reply"] = self.fetch(p, url)

        t = threading.Thread(target=slow)
        t.start()
        # the origin holds its answer back: the request is in progress
        wait_for(lambda: ("uri %s\n" % url) in ask(p, "active_requests@secretpw")[1], 10)
        status, fds = ask(p, "filedescriptors")
        self.assertEqual(status, 200)
        server = [l for l in fds.splitlines() if ("127.0.0.1.%d " % origin.port) in l]
        self.assertEqual(len(server), 1, fds)
        self.assertRegex(server[0], r"^ *\d+ Socket +\d+ +\d+\* +\d+[ *] 127\.0\.0\.1\.%d +%s$"
                         % (origin.port, re.escape(url)))
        client = [l for l in fds.splitlines() if l.endswith(" " + url) and l not in server]
        self.assertEqual(len(client), 1, fds)
        status, active = ask(p, "active_requests@secretpw")
        self.assertEqual(status, 200)
        blocks = active.split("\n\n")
        slow_block = [b for b in blocks if ("uri %s\n" % url) in b]
        self.assertEqual(len(slow_block), 1, active)
        b = slow_block[0]
        self.assertRegex(b, r"(?m)^\tpeer: 127\.0\.0\.1:\d+$")
        self.assertRegex(b, r"(?m)^\tme: 127\.0\.0\.1:%d$" % p.port)
        self.assertIn("\nusername -\ndelay_pool 0", b + "\n")
        self.assertIn("\nold_entry (nil)/N/A\n", b)
        self.assertRegex(b, r"(?m)^entry 0x[0-9a-f]+/[0-9A-F]{32}$")
        # the report's own request is listed without its password
        self.assertIn("uri cache_object://localhost/active_requests\n", active)
        self.assertNotIn("secretpw", active)
        t.join(20)
        self.assertEqual(done["reply"].status, 200)
        # once the transfer ended its descriptors are gone from the table
        # once the transfer ended its client descriptor is gone from the table
        # (the server connection may wait in the idle pool under another name)
        wait_for(lambda: not [l for l in ask(p, "filedescriptors")[1].splitlines()
                              if l.endswith(" " + url)], 10)
        status, fds = ask(p, "filedescriptors")
        self.assertFalse([l for l in fds.splitlines() if l.endswith(" " + url)], fds)
        status, active = ask(p, "active_requests@secretpw")
        self.assertNotIn(url, active)

    def test_listing_of_100000_objects_leaves_other_clients_served(self):
        n = 100000
        p = self.proxy("cache_dir ufs {cache} 4000 16 16\n")
        cache = p.path("cache")
        with open(p.conf) as f:
            conf = f.read()
        p.write_config(conf.replace("{cache}", cache) + "access_log %s tenvo\n" % p.path("access.log"))
        self.assertEqual(p.run("-N", "-z", "-f", p.conf).returncode, 0)
        now = int(time.time())
        write_journal(os.path.join(cache, "swap.state"),
                      ("http://listed.test/object/%d" % i for i in range(n)), now)
        p.start()
        p.wait_log("Done reading %s swaplog (%d entries)" % (cache, n), timeout=60)
        p.wait_log("Completed Validation Procedure", timeout=60)

        # while the listing walks the table one bucket per event, other
        # clients are answered, and they see the walk still going
        c = socket.create_connection(("127.0.0.1", p.port), timeout=60)
        c.sendall(b"GET cache_object://localhost/objects HTTP/1.0\r\n\r\n")
        got = bytearray(c.recv(65536))
        self.assertTrue(got.startswith(b"HTTP/1.0 200 "), got[:200])
        status, events = ask(p, "events")
        self.assertEqual(status, 200)
        self.assertIn("statObjects", events, "the listing was still running")
        status, menu = ask(p, "menu")
        self.assertEqual(status, 200)
        got = harness.recv_until_close(c, got)
        c.close()
        text = got.decode("latin-1")
        listed = set(re.findall(r"(?m)^KEY ([0-9A-F]{32})$", text))
        want = {hashlib.md5(b"\x01" + ("http://listed.test/object/%d" % i).encode()).hexdigest().upper()
                for i in range(n)}
        self.assertEqual(len(want - listed), 0, "every object of the journal is listed")
        self.assertEqual(text.count("\nKEY "), len(listed), "each once")
        # (a failure here must not print 30 MB of listing)
        self.assertTrue("\tSwap Dir 0, File 0X01869F\n" in text, "the last file, 99999")
        self.assertTrue(text.endswith("\n\n"), text[-200:])


if __name__ == "__main__":
    harness.main()
