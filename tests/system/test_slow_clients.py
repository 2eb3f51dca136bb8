"""Slow clients: a thousand connections that trickle a request head one
byte a second are closed by request_timeout while other clients are served
in the meantime; a client that stops reading a large reply holds the proxy
to its read-ahead, not to the size of the reply."""

import resource
import select
import socket
import time

from harness import recv_until_close
from forwarding import Client, ForwardTestCase, body_bytes, request_bytes, wait_for
from process_meters import info, open_fds, rss_kib

SLOW = 1000


def raise_own_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise AssertionError("the open-files hard limit %d is below the %d this test needs" % (hard, need))
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


class SlowClients(ForwardTestCase):
    def test_trickling_heads_time_out_while_others_are_served(self):
        raise_own_limit(SLOW + 200)
        o = self.origin()
        p = self.fproxy("request_timeout 6 seconds\n")
        pid = p.process.pid
        base = open_fds(pid)
        in_use = info(p)["in_use"]

        slow = []
        self.addCleanup(lambda: [s.close() for s in slow])
        for _ in range(SLOW):
            s = p.connect(timeout=10)
            s.setblocking(False)
            slow.append(s)
        started = time.monotonic()
        self.assertTrue(wait_for(lambda: open_fds(pid) >= base + SLOW, timeout=20),
                        "the proxy took in %d of %d connections" % (open_fds(pid) - base, SLOW))
        head = request_bytes("GET", o.url("/never"))

        # one byte a second on every slow connection; a whole request on a
        # fresh connection between the rounds
        closed = set()
        served = 0
        at = 0
        while len(closed) < SLOW and time.monotonic() - started < 30:
            for i, s in enumerate(slow):
                if i in closed:
                    continue
                try:
                    s.send(head[at:at + 1])
                except OSError:
                    closed.add(i)
            at = min(at + 1, len(head) - 6)  # never the blank line that ends the head
            c = Client(p, timeout=10)
            c.send(request_bytes("GET", o.url("/quick%d" % served)))
            r = c.reply()
            c.close()
            self.assertEqual(r.status, 200, r.head)
            self.assertEqual(r.body, b"origin /quick%d\n" % served)
            served += 1
            # poll, not select: these descriptor numbers pass 1024
            poller = select.poll()
            by_fd = {}
            for i, s in enumerate(slow):
                if i not in closed:
                    poller.register(s, select.POLLIN)
                    by_fd[s.fileno()] = i
            for fd, _ in poller.poll(1000):
                try:
                    if slow[by_fd[fd]].recv(4096) == b"":
                        closed.add(by_fd[fd])
                except OSError:
                    closed.add(by_fd[fd])
        elapsed = time.monotonic() - started
        self.assertEqual(len(closed), SLOW, "slow connections still open after %.0f s" % elapsed)
        self.assertGreaterEqual(elapsed, 5, "closed before request_timeout")
        self.assertGreaterEqual(served, 4)
        self.assertEqual(o.requests("/never"), [], "a partial head reached the origin")
        o.close_connections()
        self.assertTrue(wait_for(lambda: open_fds(pid) <= base, timeout=15),
                        "descriptors held: %d, %d at start" % (open_fds(pid), base))
        self.assertEqual(info(p)["in_use"], in_use)

    def test_a_client_that_stops_reading_holds_the_proxy_to_its_read_ahead(self):
        size = 50 * 1024 * 1024
        o = self.origin()
        # too large to keep; kept on a disk directory; kept in memory only
        cases = [
            ("not cachable", "", False),
            ("on disk", "maximum_object_size 64 MB\ncache_dir ufs {dir}/cache 200 4 8\n", True),
            ("in memory", "maximum_object_size 64 MB\ncache_mem 8 MB\n", False),
        ]
        for name, extra, ufs in cases:
            with self.subTest(name):
                p = self.proxy(extra.replace("{dir}", "PROXYDIR"))
                with open(p.conf) as f:
                    text = f.read().replace("PROXYDIR", p.dir)
                p.write_config(text)
                if ufs:
                    r = p.run("-N", "-z", "-f", p.conf)
                    self.assertEqual(r.returncode, 0, r.stderr + p.log())
                p.start()
                self.stalled_reader(p, o, "/big-%s" % name.replace(" ", "-"), size)
                p.stop()

    def stalled_reader(self, p, o, path, size):
        pid = p.process.pid
        # warm up the pools and buffers a reply passes through
        self.assertEqual(len(self.fetch(p, o.url("/warm?size=300000")).body), 300000)
        before = rss_kib(pid)

        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(60)
        s.connect(("127.0.0.1", p.port))
        self.addCleanup(s.close)
        s.sendall(request_bytes("GET", o.url("%s?size=%d" % (path, size))))
        first = s.recv(65536)
        self.assertTrue(first.startswith(b"HTTP/1.1 200") or first.startswith(b"HTTP/1.0 200"), first[:200])
        # the origin has sent the whole body by now, or is blocked on a full socket
        time.sleep(4)
        stalled = rss_kib(pid)
        time.sleep(2)
        later = rss_kib(pid)
        grown = max(stalled, later) - before
        self.assertLess(grown, 20 * 1024, "resident size grew by %d KiB for a reply of %d KiB that the client "
                        "does not read" % (grown, size // 1024))
        self.assertLess(later - stalled, 4 * 1024, "resident size still grows while the client reads nothing")

        # the client reads again: it gets every byte
        data = recv_until_close(s, first)
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertEqual(len(body), size)
        self.assertTrue(body == body_bytes(path, size), "the body differs from the origin's")


if __name__ == "__main__":
    import harness
    harness.main()
