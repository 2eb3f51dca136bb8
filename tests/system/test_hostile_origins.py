"""Origins that misbehave: slow, silent, cut short, lying about their
length, with broken status lines, huge headers, two lengths, or resetting
the connection.  Each case asserts what the client gets and that nothing
wrong is kept: the next request for the same URL goes to the origin again
(a miss in the access log) unless the first reply was sound and cachable."""

import email.utils
import socket
import struct
import threading
import time
import unittest

from forwarding import Client, ForwardTestCase, request_bytes

# a sound reply with these fields is kept (a reply without a Date is not)
CACHABLE = ("Date: %s\r\nCache-Control: max-age=600\r\nContent-Type: text/plain\r\n"
            % email.utils.formatdate(usegmt=True)).encode()


class RawOrigin:
    """A loopback origin whose replies are raw bytes written by the test.

    scripts maps a path to a function (socket, n) called once the request
    head is read; n counts the requests for that path from 1.  The function
    writes what it likes and returns whether the connection takes another
    request.  Every request is logged as (connection number, path)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.log = []
        self.scripts = {}
        self.conns = []
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def count(self, path):
        with self.lock:
            return sum(1 for _, p in self.log if p == path)

    def _accept(self):
        n = 0
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            n += 1
            with self.lock:
                self.conns.append(sock)
            threading.Thread(target=self._serve, args=(sock, n), daemon=True).start()

    def _serve(self, sock, conn):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = sock.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                path = head.split(b" ")[1].decode("latin-1")
                if path.startswith("http://"):
                    path = "/" + path.split("/", 3)[3]
                with self.lock:
                    self.log.append((conn, path))
                    n = sum(1 for _, p in self.log if p == path)
                script = self.scripts.get(path)
                if script is None or not script(sock, n):
                    return
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.listener.close()
        with self.lock:
            conns = list(self.conns)
        for s in conns:
            try:
                s.close()
            except OSError:
                pass


def reset(sock):
    """Closes sock with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def reply(head, body=b"", keep=False):
    """A script that sends head (status line and fields, without the empty
    line) and body, then keeps or ends the connection."""
    def script(sock, n):
        sock.sendall(head + b"\r\n" + body)
        return keep
    return script


def ok(body, extra=b""):
    return (b"HTTP/1.1 200 OK\r\n" + CACHABLE + extra +
            b"Content-Length: %d\r\n" % len(body), body)


class HostileOriginCase(ForwardTestCase):
    def setUp(self):
        super().setUp()
        self.o = RawOrigin()
        self.addCleanup(self.o.stop)

    def get(self, p, path, headers=()):
        c = Client(p, timeout=30)
        try:
            c.send(request_bytes("GET", self.o.url(path), headers))
            return c.reply()
        finally:
            c.close()

    def raw_get(self, p, path):
        """The whole byte stream the client receives for one request."""
        c = Client(p, timeout=30)
        try:
            c.send(request_bytes("GET", self.o.url(path)))
            return c._rest()
        finally:
            c.close()

    def tags(self, p, count):
        return [(l.tag, l.status) for l in self.log_lines(p, count)]

    def assert_refused_twice(self, p, path, status, page, what):
        """Two requests for path: each gets the error, and the second one
        reaches the origin again (forwarding may have retried the first)."""
        for attempt in (1, 2):
            before = self.o.count(path)
            r = self.get(p, path)
            self.assertEqual(r.status, status, "%s (request %d): %s" % (what, attempt, r.head))
            self.assertEqual(r.error_page(), page, what)
            self.assertGreater(self.o.count(path), before,
                               "%s: request %d was answered from the cache" % (what, attempt))


class BrokenHeads(HostileOriginCase):
    def test_invalid_status_lines_give_502_and_are_not_kept(self):
        p = self.fproxy()
        lines = [
            b"HTTP/1.1 abc OK",
            b"HTTP/1.1 99 Too Small",
            b"HTTP/1.1 1000 Too Large",
            b"HTTP/1.1 -200 Negative",
            b"HTTP/1.1 99999999999999999999 Huge",
            b"HTTP/1.1",
            b"HTTP/ 200 OK",
            b"HTTP/x.y 200 OK",
            b"HTTP/1.1 200 OK\r\nX-Note: a\r\n \r\nX-Other: b",   # a blank continuation line
            b"HTTP/1.1 200 OK\r\nX-Note: a\0b",
        ]
        for n, line in enumerate(lines):
            path = "/status%d" % n
            self.o.scripts[path] = reply(line + b"\r\n" + CACHABLE + b"Content-Length: 2\r\n", b"hi")
            with self.subTest(line=line):
                self.assert_refused_twice(p, path, 502, "ERR_INVALID_RESP", line)
        self.assertTrue(all(tag == ("TCP_MISS", 502) for tag in self.tags(p, 2 * len(lines))))

    def test_a_reply_without_a_status_line_passes_through_and_is_not_kept(self):
        p = self.fproxy()
        text = b"text from a server that speaks no HTTP\r\n\r\n"
        self.o.scripts["/plain"] = reply(text[:-2])
        for _ in range(2):
            self.assertEqual(self.raw_get(p, "/plain"), text)
        self.assertEqual(self.o.count("/plain"), 2)

    def test_two_lengths_in_a_reply(self):
        p = self.fproxy()
        # different lengths: no reader can tell where the body ends
        for what, fields in [("different", b"Content-Length: 2\r\nContent-Length: 20\r\n"),
                             ("different, other order", b"Content-Length: 20\r\nContent-Length: 2\r\n"),
                             ("a list", b"Content-Length: 2, 20\r\n"),
                             ("not a number", b"Content-Length: 2x\r\n"),
                             ("a negative length", b"Content-Length: -1\r\n"),
                             # read by the length here, by the coding at a client that decodes it
                             ("a length and a coding", b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"),
                             ("a coding and a length", b"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n")]:
            path = "/two-%d" % len(self.o.scripts)
            self.o.scripts[path] = reply(b"HTTP/1.1 200 OK\r\n" + CACHABLE + fields, b"hi" + b"x" * 18)
            with self.subTest(what):
                self.assert_refused_twice(p, path, 502, "ERR_INVALID_RESP", what)
        # the same length twice frames the body one way only: kept as one
        self.o.scripts["/same"] = reply(b"HTTP/1.1 200 OK\r\n" + CACHABLE +
                                        b"Content-Length: 2\r\nContent-Length: 2\r\n", b"hi")
        for _ in range(2):
            r = self.get(p, "/same")
            self.assertEqual((r.status, r.body), (200, b"hi"))
            self.assertEqual(r.head.lower().count("content-length"), 1, r.head)
        self.assertEqual(self.o.count("/same"), 1)

    def test_fields_a_client_could_split_reach_it_on_one_line(self):
        # the proxy reads these leniently; what it sends on must not let the
        # client see a field (a second length) that the proxy did not
        p = self.fproxy()
        cases = [
            ("a folded field", b"X-Note: a\r\n\tContent-Length: 50\r\n", b"X-Note: a  \tContent-Length: 50"),
            ("a fold with bare LFs", b"X-Note: a\n Content-Length: 50\n", b"X-Note: a  Content-Length: 50"),
            ("a bare CR inside a value", b"X-Note: a\rContent-Length: 50\r\n", b"X-Note: a Content-Length: 50"),
            ("white space before the colon", b"X-Note : a\r\n", b"X-Note: a"),
        ]
        for n, (what, fields, line) in enumerate(cases):
            path = "/fold%d" % n
            self.o.scripts[path] = reply(b"HTTP/1.1 200 OK\r\n" + CACHABLE + fields + b"Content-Length: 2\r\n", b"hi")
            with self.subTest(what):
                for _ in range(2):  # the miss and the hit
                    head, _, body = self.raw_get(p, path).partition(b"\r\n\r\n")
                    lines = head.split(b"\r\n")
                    self.assertEqual(body, b"hi")
                    self.assertIn(line, lines)
                    self.assertEqual([l for l in lines if l.lower().startswith(b"content-length")],
                                     [b"Content-Length: 2"])
                    self.assertFalse([l for l in lines if l[:1] in (b" ", b"\t") or b"\r" in l or b"\n" in l], lines)
                self.assertEqual(self.o.count(path), 1)

    def test_reply_header_size_limit(self):
        p = self.fproxy("reply_header_max_size 20 KB\n")
        limit = 20 * 1024

        def head_of(size):
            start = b"HTTP/1.1 200 OK\r\n" + CACHABLE + b"Content-Length: 2\r\nX-Pad: "
            pad = size - len(start) - len(b"\r\n\r\n")
            return start + b"p" * pad + b"\r\n"

        self.o.scripts["/at"] = reply(head_of(limit), b"hi")
        r = self.get(p, "/at")
        self.assertEqual((r.status, r.body), (200, b"hi"), "a header of exactly the limit passes")
        for what, size in [("one byte over", limit + 1), ("100 KB", 100 * 1024), ("1 MB", 1024 * 1024)]:
            path = "/over%d" % size
            self.o.scripts[path] = reply(head_of(size), b"hi")
            with self.subTest(what):
                self.assert_refused_twice(p, path, 502, "ERR_TOO_BIG", what)

    def test_a_header_cut_short_by_the_close(self):
        # what arrived counts as the whole header, but the body it announced
        # never came: the client sees the short reply end, and it is not kept
        p = self.fproxy()
        self.o.scripts["/cut"] = reply(b"HTTP/1.1 200 OK\r\n" + CACHABLE + b"Content-Length: 20\r\nX-Half: ab")
        for _ in range(2):
            head, _, body = self.raw_get(p, "/cut").partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: 20", head)
            self.assertEqual(body, b"")
        self.assertEqual(self.o.count("/cut"), 2)


    def test_interim_replies_before_the_final_one(self):
        # an origin that answers 100 Continue or 103 Early Hints first: the
        # client sees only the final reply, which is kept as if they had not
        # been sent; a protocol switch nobody asked for is refused
        p = self.fproxy()
        final_head, final_body = ok(b"final")

        def interim(pieces):
            def script(sock, n):
                for piece in pieces:
                    sock.sendall(piece)
                    time.sleep(0.05)
                return False
            return script
        whole = final_head + b"\r\n" + final_body
        cases = [
            ("one 100 in the same write", [b"HTTP/1.1 100 Continue\r\n\r\n" + whole]),
            ("100 and 103, then the reply, each alone",
             [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", whole]),
            ("an interim reply in pieces", [b"HTTP/1.1 10", b"2 Processing\r\n", b"\r\n", whole]),
        ]
        for n, (what, pieces) in enumerate(cases):
            path = "/interim%d" % n
            self.o.scripts[path] = interim(pieces)
            with self.subTest(what):
                for _ in range(2):
                    head, _, body = self.raw_get(p, path).partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.0 200 OK"), head)
                    self.assertNotIn(b"Link:", head)
                    self.assertEqual(body, b"final")
                self.assertEqual(self.o.count(path), 1, "the final reply was not kept")
        self.o.scripts["/switch"] = reply(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                                          b"Connection: upgrade\r\n", b"other protocol")
        self.assert_refused_twice(p, "/switch", 502, "ERR_INVALID_RESP", "101")


class Bodies(HostileOriginCase):
    def test_a_body_cut_short_reaches_the_client_short_and_is_not_kept(self):
        p = self.fproxy()
        self.o.scripts["/truncated"] = reply(b"HTTP/1.1 200 OK\r\n" + CACHABLE + b"Content-Length: 1000\r\n",
                                             b"t" * 100)
        for _ in range(2):
            data = self.raw_get(p, "/truncated")
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200"), head)
            self.assertIn(b"Content-Length: 1000", head)
            self.assertEqual(body, b"t" * 100, "the connection ends where the origin's did")
        self.assertEqual(self.o.count("/truncated"), 2, "a cut body was kept")
        self.assertEqual([t for t, _ in self.tags(p, 2)], ["TCP_MISS", "TCP_MISS"])

    def test_a_length_longer_than_the_body_ends_at_read_timeout(self):
        p = self.fproxy("read_timeout 2 seconds\n")

        def longer(sock, n):
            head, body = ok(b"x" * 10)
            sock.sendall(head.replace(b"Content-Length: 10", b"Content-Length: 500") + b"\r\n" + body)
            time.sleep(6)
            return False
        self.o.scripts["/longer"] = longer
        for _ in range(2):
            data = self.raw_get(p, "/longer")
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: 500", head)
            self.assertEqual(body, b"x" * 10)
        self.assertEqual(self.o.count("/longer"), 2, "a body shorter than its length was kept")

    def test_a_length_shorter_than_the_body(self):
        # the bytes past the length belong to no reply: the client never sees
        # them, neither as this body nor as the next reply on its connection
        p = self.fproxy()
        stray = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: max-age=600\r\n\r\nSTRAY"
        self.o.scripts["/shorter"] = reply(b"HTTP/1.1 200 OK\r\n" + CACHABLE + b"Content-Length: 5\r\n",
                                           b"right" + b"-more-bytes-" + stray, keep=True)
        self.o.scripts["/next"] = reply(*ok(b"next"))
        c = Client(p)
        for path, body in [("/shorter", b"right"), ("/next", b"next"), ("/shorter", b"right")]:
            c.send(request_bytes("GET", self.o.url(path), keep=True))
            r = c.reply()
            self.assertEqual((r.status, r.body), (200, body), path)
        c.close()
        self.assertEqual(self.o.count("/next"), 1)

    def test_a_slow_origin_is_served_whole_and_kept(self):
        p = self.fproxy()
        body = bytes(range(256)) * 4

        def trickle(sock, n):
            head, _ = ok(body)
            data = head + b"\r\n" + body
            # the head a few bytes at a time, the body in small pieces
            for i in range(0, len(data), 37):
                sock.sendall(data[i:i + 37])
                time.sleep(0.02)
            return False
        self.o.scripts["/slow"] = trickle
        for _ in range(2):
            r = self.get(p, "/slow")
            self.assertEqual((r.status, r.body), (200, body))
        self.assertEqual(self.o.count("/slow"), 1)
        tags = self.tags(p, 2)
        self.assertEqual(tags[0], ("TCP_MISS", 200))
        self.assertIn(tags[1][0], ("TCP_HIT", "TCP_MEM_HIT"))

    def test_a_silent_origin_gives_504(self):
        p = self.fproxy("read_timeout 2 seconds\n")

        def silent(sock, n):
            time.sleep(8)
            return False
        self.o.scripts["/silent"] = silent
        self.assert_refused_twice(p, "/silent", 504, "ERR_READ_TIMEOUT", "silent")
        self.assertEqual([s for _, s in self.tags(p, 2)], [504, 504])


class Resets(HostileOriginCase):
    def test_a_reset_instead_of_a_reply(self):
        p = self.fproxy()

        def rst(sock, n):
            reset(sock)
            return False
        self.o.scripts["/rst"] = rst
        for _ in range(2):
            r = self.get(p, "/rst")
            self.assertEqual(r.status, 502)
            self.assertIn(r.error_page(), ("ERR_READ_ERROR", "ERR_ZERO_SIZE_OBJECT"))
        self.assertGreaterEqual(self.o.count("/rst"), 2)

    def test_a_reset_inside_the_body_is_not_kept(self):
        p = self.fproxy()

        def half(sock, n):
            head, _ = ok(b"b" * 1000)
            sock.sendall(head + b"\r\n" + b"b" * 300)
            time.sleep(0.2)
            reset(sock)
            return False
        self.o.scripts["/half"] = half
        for _ in range(2):
            data = self.raw_get(p, "/half")
            self.assertLess(len(data.partition(b"\r\n\r\n")[2]), 1000)
        self.assertEqual(self.o.count("/half"), 2, "a body cut by a reset was kept")

    def test_a_reply_after_the_idle_connection_was_reset(self):
        # the origin resets the connection the proxy kept, the moment the next
        # request arrives on it; the reply then comes on a new connection
        p = self.fproxy()
        self.o.scripts["/first"] = reply(b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                                         b"Connection: keep-alive\r\nContent-Length: 5\r\n", b"first", keep=True)

        def second(sock, n):
            if n == 1:
                reset(sock)
                return False
            sock.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 6\r\n\r\nsecond")
            return False
        self.o.scripts["/second"] = second
        self.assertEqual(self.get(p, "/first").body, b"first")
        r = self.get(p, "/second")
        self.assertEqual((r.status, r.body), (200, b"second"))
        with self.o.lock:
            conns = [c for c, path in self.o.log]
        self.assertEqual(conns[0], conns[1], "the second request went on the kept connection")
        self.assertNotEqual(conns[1], conns[2], "the retry went on a new connection")


if __name__ == "__main__":
    unittest.main()
