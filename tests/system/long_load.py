"""A mixed load for long runs against a proxy with an nginx origin: hits,
misses of objects that are never kept, revalidations of objects that go
stale every second, ranges, conditional requests from the client, and
clients that go away in the middle of a reply.  While it runs, a sampler
reads the process's resident size and descriptors and the store's entry
count; whole bodies and ranges are checked against the origin's bytes.

Used by tests/system/test_long_run.py (two minutes) and bench/long_run.py
(half an hour, a report)."""

import random
import re
import socket
import threading
import time

from process_meters import info, open_fds, report, rss_kib

# object sizes: a few bytes to a few hundred KiB, around the store's pages
SIZES = (10, 900, 4095, 4097, 16384, 40000, 100000, 250000)


def config(directory):
    """The proxy's lines: a ufs directory too small for every kept object,
    so that replacement and the unlink helper work all along, a small memory
    cache that fills early, and an access log."""
    return ("maximum_object_size 4 MB\n"
            "cache_mem 4 MB\n"
            "cache_dir ufs %s/cache 8 4 8\n"
            "access_log %s/access.log tenvo\n" % (directory, directory))


def write_objects(origin, count, seed=1):
    """count objects in each of /fresh/, /short/ and /nostore/: {path: bytes}."""
    rnd = random.Random(seed)
    out = {}
    for kind in ("fresh", "short", "nostore"):
        for i in range(count):
            path = "/%s/l%04d.bin" % (kind, i)
            out[path] = origin.write(path, rnd.randbytes(rnd.choice(SIZES)))
    return out


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.wrong = []

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def fault(self, text):
        with self.lock:
            if len(self.wrong) < 20:
                self.wrong.append(text)


def _read_reply(sock, limit=None):
    """(status, headers, body) of one reply read to the close, or to limit
    body bytes when given (the rest left unread)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before the end of the reply head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    while limit is None or len(body) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def _blocks(text, url):
    """The blank-line separated blocks of a report that name url, each on one line."""
    return ["; ".join(line.strip() for line in block.splitlines() if line.strip())
            for block in text.split("\n\n") if url in block]


def explain_wait(p, url, limit=1600):
    """What the proxy holds for url while a client waits for it: its active
    requests and its store entries, asked on connections of their own, cut
    to a short excerpt for a fault text."""
    parts = []
    for action in ("active_requests", "objects"):
        try:
            found = _blocks(report(p, action, timeout=10), url)
            parts.append("%s: %s" % (action, " | ".join(found) if found else "none"))
        except (OSError, EOFError, AssertionError) as e:
            parts.append("%s: not read (%s)" % (action, e))
    return "; ".join(parts)[:limit]


class MixedLoad:
    """Client threads driving the proxy until stopped."""

    def __init__(self, p, origin, objects, threads=8, seed=2):
        self.p, self.origin, self.objects = p, origin, objects
        self.paths = sorted(objects)
        self.stats = Stats()
        self.stop = threading.Event()
        self.seed = seed
        self.threads = [threading.Thread(target=self._run, args=(k,), daemon=True) for k in range(threads)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)

    def _run(self, k):
        rnd = random.Random(self.seed * 1000 + k)
        kinds = (self._whole, self._whole, self._whole, self._range, self._abort, self._conditional)
        while not self.stop.is_set():
            path = rnd.choice(self.paths)
            try:
                rnd.choice(kinds)(rnd, path)
            except (OSError, EOFError) as e:
                self.stats.count("error")
                self.stats.fault("%s: %s" % (path, e))

    def _ask(self, path, headers=""):
        s = self.p.connect(timeout=30)
        s.sendall(("GET %s HTTP/1.0\r\n%s\r\n" % (self.origin.url(path), headers)).encode())
        return s

    def _wait(self, path, read):
        """read() on a request's connection; a timeout says what the proxy
        holds for the request, asked while the connection is still open."""
        try:
            return read()
        except socket.timeout as e:
            raise socket.timeout("%s; %s" % (e, explain_wait(self.p, self.origin.url(path)))) from None

    def _whole(self, rnd, path):
        with self._ask(path) as s:
            status, headers, body = self._wait(path, lambda: _read_reply(s))
        data = self.objects[path]
        if status != 200 or body != data:
            self.stats.fault("%s: status %d, %d bytes of %d" % (path, status, len(body), len(data)))
        self.stats.count("whole")

    def _range(self, rnd, path):
        data = self.objects[path]
        first = rnd.randrange(len(data))
        last = min(len(data) - 1, first + rnd.randrange(1, 20000))
        with self._ask(path, "Range: bytes=%d-%d\r\n" % (first, last)) as s:
            status, headers, body = self._wait(path, lambda: _read_reply(s))
        if status == 206:
            m = re.match(r"bytes (\d+)-(\d+)/(\d+)$", headers.get("content-range", ""))
            if not m or body != data[int(m.group(1)):int(m.group(2)) + 1] or int(m.group(3)) != len(data):
                self.stats.fault("%s: range %d-%d answered %r with %d bytes"
                                 % (path, first, last, headers.get("content-range"), len(body)))
        elif status == 200:
            if body != data:
                self.stats.fault("%s: range answered whole with a wrong body" % path)
        else:
            self.stats.fault("%s: range answered %d" % (path, status))
        self.stats.count("range")

    def _abort(self, rnd, path):
        s = self._ask(path)
        try:
            self._wait(path, lambda: s.recv(rnd.choice((1, 100, 4096))))
        finally:
            # gone in the middle of the reply, unread bytes and all
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        self.stats.count("abort")

    def _conditional(self, rnd, path):
        when = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 60))
        with self._ask(path, "If-Modified-Since: %s\r\n" % when) as s:
            status, headers, body = self._wait(path, lambda: _read_reply(s))
        if status == 304:
            if body:
                self.stats.fault("%s: a 304 with a body" % path)
        elif status != 200 or body != self.objects[path]:
            self.stats.fault("%s: conditional answered %d with %d bytes" % (path, status, len(body)))
        self.stats.count("conditional")


class Sampler:
    """Samples of (seconds since start, resident KiB, descriptors, store entries)."""

    def __init__(self, p, every=2.0):
        self.p, self.every = p, every
        self.samples = []
        self.errors = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.started = time.monotonic()

    def start(self):
        self.thread.start()
        return self

    def end(self):
        self.stop.set()
        self.thread.join(30)

    def _run(self):
        pid = self.p.process.pid
        while not self.stop.wait(self.every):
            try:
                entries = info(self.p)["entries"]
                self.samples.append((time.monotonic() - self.started, rss_kib(pid), open_fds(pid), entries))
            except (OSError, AssertionError, EOFError) as e:
                self.errors.append(str(e))

    def thirds(self, column):
        """The values of a column in the first and in the last third of the run."""
        values = [s[column] for s in self.samples]
        n = len(values) // 3
        return values[:n], values[-n:]

