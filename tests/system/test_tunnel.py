"""CONNECT tunnels through the proxy: the established line, bytes both ways
through a plain TCP echo origin and a TLS origin (curl and openssl s_client),
the access-log line with its byte count, refusals, connect failures, the idle
and lifetime timeouts, and a client that goes away mid-tunnel."""

import os
import socket
import subprocess
import threading
import time
import unittest

import harness
from forwarding import Blackhole, Client, ForwardTestCase, LoopbackServer

ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"


class EchoOrigin(LoopbackServer):
    """A TCP origin that sends every byte back.  With greeting, it first sends
    that and closes once it has; it records how each connection ended."""

    def __init__(self, greeting=None):
        super().__init__()
        self.greeting = greeting
        self.received = []      # bytes received, per connection
        self.ended = []         # connections whose client side has closed
        self.start()

    def _serve(self, conn):
        index = len(self.received)
        self.received.append(b"")
        with conn:
            if self.greeting is not None:
                conn.sendall(self.greeting)
                conn.shutdown(socket.SHUT_WR)
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                self.received[index] += data
                if self.greeting is None:
                    try:
                        conn.sendall(data)
                    except OSError:
                        break
        self.ended.append(index)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def ask(p, action):
    """The body of a cache manager report."""
    c = Client(p)
    try:
        c.send(b"GET cache_object://localhost/%s HTTP/1.0\r\n\r\n" % action.encode())
        r = c.reply()
    finally:
        c.close()
    assert r.status == 200, r.status
    return r.body.decode("latin-1")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class TunnelTestCase(ForwardTestCase):
    def echo(self, **kw):
        o = EchoOrigin(**kw)
        self.addCleanup(o.close)
        return o

    def tproxy(self, extra=""):
        hosts = os.path.join(self.tmpdir(), "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        return self.fproxy("hosts_file %s\n%s" % (hosts, extra))

    def connect(self, p, target, extra=b""):
        s = p.connect(timeout=20)
        s.sendall(b"CONNECT " + target.encode() + b" HTTP/1.1\r\nHost: " + target.encode() + b"\r\n\r\n" + extra)
        return s


class DirectTunnel(TunnelTestCase):
    def test_established_line_then_bytes_both_ways_and_the_log(self):
        o = self.echo()
        p = self.tproxy()
        target = "127.0.0.1:%d" % o.port
        # bytes sent with the CONNECT itself are the tunnel's first data
        s = self.connect(p, target, extra=b"early")
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        self.assertEqual(recv_exactly(s, 5), b"early")
        # more than both buffers hold, so that each direction fills and drains
        blob = bytes(range(256)) * 1200
        sender = threading.Thread(target=s.sendall, args=(blob,))
        sender.start()
        self.assertEqual(recv_exactly(s, len(blob)), blob)
        sender.join()
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_all(s), b"", "the tunnel ends once the client has ended")
        s.close()
        line = self.log_lines(p, 1)[0]
        self.assertEqual((line.method, line.url, line.tag, line.status), ("CONNECT", target, "TCP_MISS", 200))
        self.assertEqual((line.hierarchy, line.host), ("DIRECT", "127.0.0.1"))
        # what the client received plus what the server was sent
        sent = len(b"early") + len(blob)
        self.assertEqual(line.bytes, len(ESTABLISHED) + sent + sent)
        self.assertEqual(o.received, [b"early" + blob])

    def test_server_data_is_delivered_in_full_before_the_close(self):
        greeting = os.urandom(200000)
        o = self.echo(greeting=greeting)
        p = self.tproxy()
        s = self.connect(p, "127.0.0.1:%d" % o.port)
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        time.sleep(0.5)  # the server has sent everything and closed meanwhile
        self.assertEqual(recv_all(s), greeting)
        s.close()
        self.assertEqual(self.log_lines(p, 1)[0].bytes, len(ESTABLISHED) + len(greeting))

    def test_curl_through_the_tunnel_to_a_tls_origin(self):
        o = self.tls_origin()
        p = self.tproxy()
        r = subprocess.run(["curl", "-s", "-S", "-p", "-x", "http://127.0.0.1:%d" % p.port, "-k",
                            "--noproxy", "", "https://localhost:%d/through" % o.port],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"origin /through\n")
        line = self.log_lines(p, 1)[0]
        self.assertEqual((line.method, line.url, line.status), ("CONNECT", "localhost:%d" % o.port, 200))
        self.assertGreater(line.bytes, len(ESTABLISHED) + 1000, "the TLS handshake is counted")

    def test_openssl_s_client_through_the_tunnel(self):
        o = self.tls_origin()
        p = self.tproxy()
        r = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % p.port,
                            "-connect", "localhost:%d" % o.port, "-servername", "localhost",
                            "-CAfile", o.cafile, "-verify_return_error", "-quiet", "-ign_eof"],
                           input=b"GET /sclient HTTP/1.0\r\nHost: localhost\r\n\r\n",
                           capture_output=True, timeout=30)
        self.assertIn(b"origin /sclient\n", r.stdout, r.stderr)
        self.assertEqual(self.log_lines(p, 1)[0].status, 200)


class Refusals(TunnelTestCase):
    def refusal(self, p, target, status, error):
        """The page a CONNECT to target gets instead of a tunnel."""
        s = self.connect(p, target)
        reply = recv_all(s)
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.0 %d " % status), reply[:200])
        self.assertIn(error, reply)
        return reply

    def test_a_port_outside_the_allowed_list_is_denied(self):
        o = self.echo()
        p = self.tproxy("acl all src 0.0.0.0/0.0.0.0\nacl SSL_ports port 443\nacl CONNECT method CONNECT\n"
                        "http_access deny CONNECT !SSL_ports\nhttp_access allow all\n")
        self.refusal(p, "127.0.0.1:%d" % o.port, 403, b"ERR_ACCESS_DENIED")
        line = self.log_lines(p, 1)[0]
        self.assertEqual((line.tag, line.status, line.method), ("TCP_DENIED", 403, "CONNECT"))
        self.assertEqual(o.received, [], "nothing reached the server")

    def test_miss_access_denies_the_tunnel(self):
        o = self.echo()
        p = self.tproxy("acl all src 0.0.0.0/0.0.0.0\nmiss_access deny all\n")
        self.refusal(p, "127.0.0.1:%d" % o.port, 403, b"ERR_FORWARDING_DENIED")
        self.assertEqual(self.log_lines(p, 1)[0].status, 403)
        self.assertEqual(o.received, [])

    def test_a_closed_port_gets_the_connect_failure_page(self):
        # bound without a listen until the test ends: refused, and not free
        # for another test to be given meanwhile
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        p = self.tproxy()
        self.refusal(p, "127.0.0.1:%d" % port, 503, b"ERR_CONNECT_FAIL")
        line = self.log_lines(p, 1)[0]
        self.assertEqual((line.method, line.status, line.hierarchy), ("CONNECT", 503, "DIRECT"))

    def test_a_connect_that_hangs_times_out(self):
        b = Blackhole()
        self.addCleanup(b.close)
        p = self.tproxy("connect_timeout 2 seconds\n")
        self.refusal(p, "127.0.0.1:%d" % b.port, 503, b"ERR_CONNECT_FAIL")
        self.assertEqual(self.log_lines(p, 1)[0].status, 503)


class Endings(TunnelTestCase):
    def test_an_idle_tunnel_ends_at_the_read_timeout(self):
        o = self.echo()
        p = self.tproxy("read_timeout 2 seconds\n")
        s = self.connect(p, "127.0.0.1:%d" % o.port)
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        s.sendall(b"ping")
        self.assertEqual(recv_exactly(s, 4), b"ping")
        # then nothing: the proxy closes both sides
        self.assertEqual(recv_all(s), b"")
        s.close()
        self.assertTrue(harness.wait_for(lambda: o.ended == [0]), "the server side was closed")
        self.assertEqual(self.log_lines(p, 1)[0].bytes, len(ESTABLISHED) + 8)

    def test_a_busy_tunnel_still_ends_at_the_client_lifetime(self):
        o = self.echo()
        p = self.tproxy("read_timeout 1 minute\nclient_lifetime 3 seconds\n")
        s = self.connect(p, "127.0.0.1:%d" % o.port)
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        started = time.monotonic()
        closed = False
        # traffic every half second keeps the idle deadline away
        while time.monotonic() - started < 40:
            try:
                s.sendall(b"x")
                if recv_exactly(s, 1) != b"x":
                    closed = True
                    break
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            time.sleep(0.5)
        s.close()
        self.assertTrue(closed, "the tunnel outlived its lifetime")
        self.assertTrue(harness.wait_for(lambda: o.ended == [0]))
        self.assertEqual(self.log_lines(p, 1)[0].status, 200)

    def test_a_client_that_leaves_mid_tunnel_closes_the_server_side(self):
        o = self.echo()
        p = self.tproxy()
        pid = p.process.pid
        # a first request settles the descriptors opened at first use
        s = self.connect(p, "127.0.0.1:%d" % o.port)
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        s.close()
        self.log_lines(p, 1)
        self.assertTrue(harness.wait_for(lambda: len(o.ended) == 1))
        before = open_fds(pid)
        for n in range(5):
            s = self.connect(p, "127.0.0.1:%d" % o.port)
            self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
            s.sendall(b"half")
            self.assertEqual(recv_exactly(s, 4), b"half")
            # gone at once, with unread data on the way
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        self.assertTrue(harness.wait_for(lambda: len(o.ended) == 6), "every server side was closed")
        lines = self.log_lines(p, 6)
        self.assertEqual([l.status for l in lines[1:]], [200] * 5)
        self.assertTrue(harness.wait_for(lambda: open_fds(pid) == before),
                        "descriptors: %d before, %d after" % (before, open_fds(pid)))


    def test_a_shutdown_ends_open_tunnels_cleanly(self):
        o = self.echo()
        p = self.tproxy("shutdown_lifetime 1 second\n")
        s = self.connect(p, "127.0.0.1:%d" % o.port)
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        s.sendall(b"open")
        self.assertEqual(recv_exactly(s, 4), b"open")
        self.assertEqual(p.stop(), 0, p.stderr()[-3000:])
        self.assertEqual(recv_all(s), b"")
        s.close()
        self.assertTrue(harness.wait_for(lambda: o.ended == [0]), "the server side was closed")
        self.assertEqual(self.log_lines(p, 1)[0].bytes, len(ESTABLISHED) + 8)

    def test_the_reports_show_an_open_tunnel_and_forget_it_once_closed(self):
        o = self.echo()
        p = self.tproxy()
        target = "127.0.0.1:%d" % o.port
        s = self.connect(p, target)
        self.assertEqual(recv_exactly(s, len(ESTABLISHED)), ESTABLISHED)
        s.sendall(b"data")
        self.assertEqual(recv_exactly(s, 4), b"data")
        active = ask(p, "active_requests")
        self.assertIn("uri %s\n" % target, active)
        self.assertIn("out.size %d\n" % (len(ESTABLISHED) + 8), active)
        def tunnel_fds():
            # the client side and the server side, both noted with the URI
            return [l.split() for l in ask(p, "filedescriptors").splitlines() if l.endswith(" " + target)]
        fds = tunnel_fds()
        self.assertEqual(len(fds), 2, fds)
        self.assertIn("127.0.0.1.%d" % o.port, [f[-2] for f in fds], "the server side's remote address")
        s.close()
        self.log_lines(p, 1)
        self.assertTrue(harness.wait_for(lambda: tunnel_fds() == []), tunnel_fds())
        self.assertNotIn("uri %s\n" % target, ask(p, "active_requests"))

class ParentProxy(LoopbackServer):
    """A parent that answers CONNECT: it records the request head, answers
    with answer and, after a 2xx, relays bytes to the target it was asked
    for."""

    def __init__(self, answer=b"HTTP/1.0 200 Connection established\r\n\r\n"):
        super().__init__(backlog=8)
        self.answer = answer
        self.heads = []
        self.before = []    # bytes that came behind the head, before the answer
        self.after = []     # bytes the client sent once the parent had answered
        self.start()

    def _serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            # whatever arrives before the answer is what a refusal would have leaked
            time.sleep(0.3)
            conn.setblocking(False)
            try:
                rest += conn.recv(65536)
            except BlockingIOError:
                pass
            conn.setblocking(True)
            self.heads.append(head.decode("latin-1"))
            self.before.append(rest)
            self.after.append(b"")
            conn.sendall(self.answer)
            if not self.answer.split(b" ")[1].startswith(b"2"):
                return
            host, port = head.split(b"\r\n")[0].split(b" ")[1].rsplit(b":", 1)
            with socket.create_connection((host.decode(), int(port))) as up:
                if rest:
                    up.sendall(rest)
                conn.settimeout(0.2)
                up.settimeout(0.2)
                for _ in range(100):
                    for a, b in ((conn, up), (up, conn)):
                        try:
                            chunk = a.recv(65536)
                        except socket.timeout:
                            continue
                        if not chunk:
                            return
                        if a is conn:
                            self.after[-1] += chunk
                        b.sendall(chunk)


class ThroughAParent(TunnelTestCase):
    def test_a_tls_parent_is_never_a_tunnel_hop(self):
        parent = ParentProxy()
        self.addCleanup(parent.close)
        p = self.tproxy("acl all src 0.0.0.0/0.0.0.0\nnever_direct allow all\n"
                        "cache_peer 127.0.0.1 parent %d 0 no-query default ssl login=u:p\n" % parent.port)
        for _ in range(2):
            s = self.connect(p, "127.0.0.1:443", extra=b"early")
            reply = recv_all(s)
            s.close()
            self.assertTrue(reply.startswith(b"HTTP/1.0 503 "), reply[:200])
            self.assertIn(b"ERR_CANNOT_FORWARD", reply)
        self.log_lines(p, 2)
        self.assertEqual(p.log().count("WARNING: cache_peer 127.0.0.1 uses TLS: CONNECT requests never go through it"),
                         1, p.log())
        self.assertEqual(parent.heads, [], "nothing went to the parent in clear")

    @unittest.skip("until the neighbour registry tracks liveness no parent is ever up")
    def test_the_parent_gets_our_connect_and_the_early_bytes_after_its_answer(self):
        o = self.echo()
        parent = ParentProxy()
        self.addCleanup(parent.close)
        p = self.tproxy("acl all src 0.0.0.0/0.0.0.0\nnever_direct allow all\n"
                        "cache_peer 127.0.0.1 parent %d 0 no-query default login=u:p\n" % parent.port)
        target = "127.0.0.1:%d" % o.port
        s = self.connect(p, target, extra=b"early")
        answer = b"HTTP/1.0 200 Connection established\r\n\r\n"
        self.assertEqual(recv_exactly(s, len(answer)), answer, "the parent's answer as it came")
        self.assertEqual(recv_exactly(s, 5), b"early")
        s.sendall(b"more")
        self.assertEqual(recv_exactly(s, 4), b"more")
        s.close()
        head = parent.heads[0].split("\r\n")
        self.assertEqual(head[0], "CONNECT %s HTTP/1.0" % target)
        self.assertIn("Proxy-Authorization: Basic dTpw", head)
        self.assertIn("Host: %s" % target, head)
        self.assertEqual(parent.before[0], b"", "the early bytes waited for the parent's answer")
        self.assertEqual(parent.after[0], b"earlymore")
        line = self.log_lines(p, 1)[0]
        self.assertEqual((line.method, line.hierarchy, line.host), ("CONNECT", "DEFAULT_PARENT", "127.0.0.1"))

    @unittest.skip("until the neighbour registry tracks liveness no parent is ever up")
    def test_a_refusing_parent_never_sees_the_early_bytes(self):
        parent = ParentProxy(answer=b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        self.addCleanup(parent.close)
        p = self.tproxy("acl all src 0.0.0.0/0.0.0.0\nnever_direct allow all\n"
                        "cache_peer 127.0.0.1 parent %d 0 no-query default\n" % parent.port)
        s = self.connect(p, "127.0.0.1:443", extra=b"early")
        self.assertEqual(recv_all(s), b"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        s.close()
        self.assertEqual(parent.before, [b""])


if __name__ == "__main__":
    harness.main()
