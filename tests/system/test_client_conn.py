"""Client connections: the listening-port limit, a port that cannot be
opened, TLS on an HTTPS port (openssl s_client and Python's ssl), the
request timeout of a silent client and the lifetime of a slow one, request
bodies read to their end and thrown away, keep-alive after error replies,
and more idle connections than a 1024-descriptor table holds."""

import os
import resource
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

import harness
from harness import ProxyTestCase, free_port


def make_certificate(d):
    """A self-signed certificate for 127.0.0.1 (server.crt, server.key)."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "server.key", "-out", "server.crt", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-days", "3"],
                   cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def distinct_ports(n):
    """n different free ports: each stays bound until all are chosen."""
    held = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def closed_within(sock, seconds):
    """Waits for the peer to close sock; the seconds it took, or None when it stayed open."""
    start = time.monotonic()
    sock.settimeout(seconds)
    try:
        while True:
            data = sock.recv(4096)
            if not data:
                return time.monotonic() - start
    except socket.timeout:
        return None
    except ConnectionResetError:
        return time.monotonic() - start


def read_reply(sock, timeout=10):
    """One reply with a Content-Length from sock: (status line, headers dict, body), or None at close."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return lines[0], headers, rest[:length]


KEEP = b"Proxy-Connection: keep-alive\r\n"


class ClientConnections(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tenvo-conn-")
        make_certificate(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def https_line(self, port):
        return "https_port 127.0.0.1:%d cert=%s key=%s\n" % (
            port, os.path.join(self.certs, "server.crt"), os.path.join(self.certs, "server.key"))

    def tls_context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "server.crt"))
        return ctx

    def test_listening_port_limit_is_shared_by_http_and_https(self):
        # the harness's own port plus 128 more: one line too many, then an HTTPS line beyond the limit
        while True:
            ports = distinct_ports(129)
            lines = "".join("http_port 127.0.0.1:%d\n" % port for port in ports[:128])
            lines += self.https_line(ports[128])
            p = self.proxy(lines)
            if p.port not in ports:
                break
            self.proxies.remove(p)  # the harness's own port came up again: choose anew
            p.cleanup()
        p.start()
        log = p.log()
        self.assertEqual(log.count("Accepting proxy HTTP connections at 127.0.0.1"), 128, log)
        self.assertEqual(log.count("WARNING: You have too many 'http_port' lines."), 1, log)
        self.assertEqual(log.count("WARNING: You have too many 'https_port' lines."), 1, log)
        self.assertEqual(log.count("         The limit is 128"), 2, log)
        self.assertNotIn("Accepting HTTPS connections", log)
        # the first port still answers
        with p.connect():
            pass

    def test_no_port_to_listen_on_is_fatal(self):
        p = self.proxy(expect_errors=["Cannot open HTTP Port"])
        p.expect_death = True  # fatal ends the process abnormally
        # the only port is taken by another listener
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", p.port))
            taken.listen(1)
            p.start(wait=False)
            status = p.wait_exit()
        self.assertNotEqual(status, 0)
        self.assertIn("Cannot open HTTP Port", p.log() + p.stderr())

    def test_tls_handshake_with_openssl_and_python(self):
        port = free_port()
        p = self.proxy("debug_options ALL,1 83,4\n" + self.https_line(port)).start()
        p.wait_log("Accepting HTTPS connections at 127.0.0.1, port %d, FD " % port)
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                            "-CAfile", os.path.join(self.certs, "server.crt"), "-verify_return_error"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verify return code: 0 (ok)", r.stdout)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with self.tls_context().wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))
                self.assertIsNotNone(tls.cipher())
        p.wait_log("clientNegotiateSSL: New session", count=2)
        log = p.log()
        self.assertIn("clientNegotiateSSL: Session ID ", log)
        self.assertIn("negotiated cipher", log)
        # the session's parameters hold its master key: they never reach the log
        self.assertNotIn("SSL SESSION PARAMETERS", log)
        self.assertNotIn("Master-Key", log)

    def test_failed_handshake_closes_only_that_connection(self):
        port = free_port()
        p = self.proxy(self.https_line(port)).start()
        p.wait_log("Accepting HTTPS connections at 127.0.0.1, port %d" % port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertIsNotNone(closed_within(s, 10))
        p.wait_log("clientNegotiateSSL: Error negotiating SSL connection on FD ")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with self.tls_context().wrap_socket(raw, server_hostname="127.0.0.1"):
                pass

    def test_request_timeout_closes_a_silent_client(self):
        port = free_port()
        # deadlines are whole seconds from a clock read once per loop pass and
        # checked once a second: 3 seconds end after about 1.5 to 4
        p = self.proxy("request_timeout 3 seconds\n" + self.https_line(port)).start()
        with p.connect() as plain, socket.create_connection(("127.0.0.1", port), timeout=5) as tls_raw:
            took = closed_within(plain, 10)
            self.assertIsNotNone(took, "the silent client was not closed")
            self.assertGreater(took, 0.5)
            # a client that never starts its TLS handshake is under the same timeout
            self.assertIsNotNone(closed_within(tls_raw, 8))
        # a new connection is not closed before its own deadline
        with p.connect() as c:
            self.assertIsNone(closed_within(c, 0.3))

    def test_keep_alive_after_error_replies(self):
        # (persistent_connection_after_error, request) -> whether a second request is answered
        cases = [
            ("off", b"GET http://127.0.0.1:1/a HTTP/1.0\r\n" + KEEP + b"\r\n", False),
            ("on", b"GET http://127.0.0.1:1/a HTTP/1.0\r\n" + KEEP + b"\r\n", True),
            ("on", b"GET http://127.0.0.1:1/a HTTP/1.0\r\n\r\n", False),
            ("on", b"NOSUCHMETHOD http://127.0.0.1:1/a HTTP/1.0\r\n" + KEEP + b"\r\n", False),
        ]
        for after_error in ("off", "on"):
            p = self.proxy("persistent_connection_after_error %s\n" % after_error).start()
            for setting, request, kept in cases:
                if setting != after_error:
                    continue
                with self.subTest(after_error=after_error, request=request[:40]):
                    with p.connect(timeout=10) as c:
                        c.sendall(request)
                        status, headers, body = read_reply(c)
                        self.assertRegex(status, r"^HTTP/1\.0 [45]\d\d ")
                        self.assertEqual(headers["proxy-connection"], "keep-alive" if kept else "close")
                        if not kept:
                            self.assertIsNotNone(closed_within(c, 5))
                            continue
                        c.sendall(b"GET http://127.0.0.1:1/b HTTP/1.0\r\n\r\n")
                        second = read_reply(c)
                        self.assertIsNotNone(second, "the kept connection took no second request")
                        self.assertRegex(second[0], r"^HTTP/1\.0 [45]\d\d ")

    def test_request_body_is_read_to_its_end_and_discarded(self):
        p = self.proxy("persistent_connection_after_error on\n").start()
        body = bytes(range(256)) * 800  # 204800 bytes, many reads' worth
        with p.connect(timeout=10) as c:
            c.sendall(b"POST http://127.0.0.1:1/upload HTTP/1.0\r\n" + KEEP +
                      b"Content-Length: %d\r\n\r\n" % len(body))
            first = read_reply(c)
            self.assertIsNotNone(first)
            self.assertEqual(first[1]["proxy-connection"], "keep-alive")
            # the reply came before the body: the rest is read and dropped, not parsed
            for i in range(0, len(body), 16384):
                c.sendall(body[i:i + 16384])
            c.sendall(b"BOGUS http://127.0.0.1:1/next HTTP/1.0\r\n\r\n")
            second = read_reply(c)
            self.assertIsNotNone(second, "the request after the body got no answer")
            self.assertTrue(second[0].startswith("HTTP/1.0 400 "), second[0])
            self.assertIn("ERR_INVALID_REQ", second[1].get("x-tenvo-error", ""))
            self.assertIsNotNone(closed_within(c, 5))
        # one refusal for the request after the body, none for the body's bytes
        self.assertEqual(p.log().count("Invalid Request"), 1, p.log())

    def test_client_lifetime_closes_a_request_in_progress(self):
        # timeouts count whole seconds: a lifetime of one second may end at
        # once, before the connect failure is answered; two leave one at least
        p = self.proxy("client_lifetime 2 seconds\n").start()
        with p.connect(timeout=10) as c:
            # a body that never completes keeps the request in progress
            c.sendall(b"POST http://user:secret@127.0.0.1:1/slow HTTP/1.0\r\n" + KEEP +
                      b"Content-Length: 1000\r\n\r\n0123456789")
            self.assertIsNotNone(read_reply(c))
            took = closed_within(c, 8)
            self.assertIsNotNone(took, "the request outlived client_lifetime")
        p.wait_log("WARNING: Closing client 127.0.0.1 connection due to lifetime timeout")
        log = p.log()
        # the logged form of the URL: its password never reaches the cache log
        self.assertRegex(log, r"\thttp://(user@)?127\.0\.0\.1:1/slow\n")
        self.assertNotIn("secret", log)

    def test_reply_access_turns_a_reply_into_a_denial(self):
        p = self.proxy("debug_options ALL,1 33,2\nacl everyone src all\nacl local src 127.0.0.0/8\n"
                       "http_reply_access deny local\n").start()
        with p.connect(timeout=10) as c:
            c.sendall(b"GET http://127.0.0.1:1/denied HTTP/1.0\r\n\r\n")
            reply = read_reply(c)
        self.assertIsNotNone(reply)
        self.assertTrue(reply[0].startswith("HTTP/1.0 403 "), reply[0])
        self.assertIn("ERR_ACCESS_DENIED", reply[1].get("x-tenvo-error", ""))
        p.wait_log("The reply for GET http://127.0.0.1:1/denied is DENIED, because it matched 'local'")

    def test_intercepted_request_without_host_goes_where_the_client_connected(self):
        port = free_port()
        p = self.proxy("http_port 127.0.0.1:%d transparent\n" % port).start()
        p.wait_log("Accepting transparently proxied HTTP connections at 127.0.0.1, port %d" % port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"GET /intercepted HTTP/1.0\r\n\r\n")
            reply = read_reply(c)
        self.assertIsNotNone(reply)
        # not refused as a relative URL: rebuilt from the address the client connected to
        self.assertNotIn("ERR_INVALID_REQ", reply[1].get("x-tenvo-error", ""))
        self.assertIn(b"http://127.0.0.1:%d/intercepted" % port, reply[2])

    def test_idle_connections_beyond_1024_descriptors(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1400
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest("the hard open-files limit (%d) is below %d" % (hard, want))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        port = free_port()
        p = self.proxy("request_timeout 5 minutes\n" + self.https_line(port)).start()
        idle = []
        try:
            for _ in range(1100):
                idle.append(p.connect(timeout=10))
            # other clients are served while they are all open: their descriptors lie beyond 1100
            with p.connect(timeout=10) as c:
                c.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
                reply = read_reply(c)
                self.assertIsNotNone(reply)
                self.assertTrue(reply[0].startswith("HTTP/1.0 "), reply[0])
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with self.tls_context().wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    tls.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
                    reply = read_reply(tls)
                    self.assertIsNotNone(reply)
                    self.assertTrue(reply[0].startswith("HTTP/1.0 "), reply[0])
            # every idle connection is still open
            for s in idle[:: 100]:
                self.assertIsNone(closed_within(s, 0.05))
        finally:
            for s in idle:
                s.close()
        self.assertNotIn("running out of filedescriptors", p.log())


if __name__ == "__main__":
    harness.main()
