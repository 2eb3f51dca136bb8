"""Descriptor pressure: a proxy whose process may open only a few dozen
descriptors more than it holds at start.  Clients open connections until it
reaches that limit; it must neither spin on the failing accept nor flood its
log, it keeps a reserve and leaves the excess waiting in the listen queue,
serves a client that arrives once others have gone, and ends with the
descriptors it started with."""

import resource
import time

from forwarding import Client, ForwardTestCase, request_bytes, wait_for
from process_meters import cpu_seconds, fd_rows, info, open_fds, settled

# descriptors the process may open beyond those it holds once it is ready
HEADROOM = 100


class DescriptorPressure(ForwardTestCase):
    def limited_proxy(self):
        p = self.fproxy("request_timeout 2 minutes\n")
        pid = p.process.pid
        self.start_info = info(p)
        self.assertEqual(len(fd_rows(p)), self.start_info["in_use"])
        base = open_fds(pid)
        limit = base + HEADROOM
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        return p, base, limit

    def assertBackToStart(self, p):
        """The reports count the descriptors of the start; the reserve stays
        where the shortage put it."""
        for o in self.origins:
            o.close_connections()
        self.assertTrue(wait_for(lambda: info(p)["in_use"] == self.start_info["in_use"], timeout=15),
                        "in use: %d, %d at start" % (info(p)["in_use"], self.start_info["in_use"]))
        now = info(p)
        self.assertEqual(len(fd_rows(p)), now["in_use"])
        self.assertGreater(now["reserved"], self.start_info["reserved"])

    def served(self, p, origin, path):
        c = Client(p, timeout=10)
        try:
            c.send(request_bytes("GET", origin.url(path)))
            return c.reply()
        finally:
            c.close()

    def test_connections_beyond_the_limit_wait_and_are_served_later(self):
        o = self.origin()
        p, base, limit = self.limited_proxy()
        pid = p.process.pid
        self.assertEqual(self.served(p, o, "/before").status, 200)

        # three times the headroom: most of them stay in the listen queue
        clients = [p.connect(timeout=10) for _ in range(3 * HEADROOM)]
        self.addCleanup(lambda: [c.close() for c in clients])
        held = settled(lambda: open_fds(pid), quiet=2.0)
        self.assertLessEqual(held, limit)
        self.assertGreaterEqual(held, limit - 30, "accepts stopped long before the limit")

        # at its limit the process waits: no spinning on the listening socket
        # (a spin is a whole core), and no log line per failed accept
        t0, c0 = time.monotonic(), cpu_seconds(pid)
        time.sleep(3)
        busy = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        self.assertLess(busy, 0.5, "the process is busy while every client is idle")
        self.assertLess(p.log().count("accept failure"), 10, p.log()[-3000:])
        self.assertIn("Reserved FD adjusted from 100 to", p.log())
        p.wait_log("WARNING! Your cache is running out of filedescriptors")

        # the clients that were accepted go: queued ones are taken in, but
        # only until the reserve learnt at the limit is left free
        for c in clients[:HEADROOM]:
            c.close()
        # the deferred socket is looked at again once a second
        wait_for(lambda: open_fds(pid) > base + HEADROOM // 2, timeout=20)
        held = settled(lambda: open_fds(pid), quiet=2.0)
        self.assertLessEqual(held, limit - 20, "no reserve kept below the limit")
        self.assertGreater(held, base + HEADROOM // 2, "queued connections were not taken in")
        # the reserve serves them: a connection to the origin opens
        c = Client(p, timeout=10)
        c.sock.close()
        c.sock = clients[HEADROOM]
        c.send(request_bytes("GET", o.url("/queued")))
        r = c.reply()
        self.assertEqual(r.status, 200, r.head)
        self.assertEqual(r.body, b"origin /queued\n")

        # once the queue drains, a client that arrives is served at once
        for c in clients[HEADROOM:-8]:
            c.close()
        late = self.served(p, o, "/late")
        self.assertEqual(late.status, 200, late.head)
        self.assertEqual(late.body, b"origin /late\n")

        for c in clients[-8:]:
            c.close()
        # idle server connections kept for reuse are not the clients' descriptors
        o.close_connections()
        self.assertTrue(wait_for(lambda: open_fds(pid) <= base, timeout=15),
                        "descriptors held after every client went: %d, %d at start" % (open_fds(pid), base))
        self.assertEqual(self.served(p, o, "/after").status, 200)
        self.assertBackToStart(p)

    def test_a_queued_request_is_answered_once_a_descriptor_frees(self):
        o = self.origin()
        p, base, limit = self.limited_proxy()
        pid = p.process.pid
        holders = []
        while open_fds(pid) < limit and len(holders) < 3 * HEADROOM:
            holders.append(p.connect(timeout=10))
            settled(lambda: open_fds(pid), timeout=2, quiet=0.2)
        self.addCleanup(lambda: [c.close() for c in holders])
        # sent now, read only once the proxy takes the connection in
        waiting = Client(p, timeout=30)
        self.addCleanup(waiting.close)
        waiting.send(request_bytes("GET", o.url("/queued")))
        time.sleep(1)
        self.assertEqual(o.requests("/queued"), [], "a request went past the limit")
        for c in holders:
            c.close()
        r = waiting.reply()
        self.assertEqual(r.status, 200, r.head)
        self.assertEqual(r.body, b"origin /queued\n")
        waiting.close()
        o.close_connections()
        self.assertTrue(wait_for(lambda: open_fds(pid) <= base, timeout=15),
                        "descriptors held: %d, %d at start" % (open_fds(pid), base))
        self.assertBackToStart(p)


if __name__ == "__main__":
    import harness
    harness.main()
