"""Client connections: the listening-port limit, a port that cannot be
opened, TLS on an HTTPS port (openssl s_client and Python's ssl), the
request timeout of a silent client, and more idle connections than a
1024-descriptor table holds."""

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
        lines = "".join("http_port 127.0.0.1:%d\n" % free_port() for _ in range(128))
        lines += self.https_line(free_port())
        p = self.proxy(lines).start()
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
        p = self.proxy("request_timeout 1 second\n" + self.https_line(port)).start()
        with p.connect() as plain, socket.create_connection(("127.0.0.1", port), timeout=5) as tls_raw:
            took = closed_within(plain, 6)
            self.assertIsNotNone(took, "the silent client was not closed")
            self.assertGreater(took, 0.5)
            # a client that never starts its TLS handshake is under the same timeout
            self.assertIsNotNone(closed_within(tls_raw, 6))
        # a client that keeps its connection busy is not closed by it early
        with p.connect() as c:
            self.assertIsNone(closed_within(c, 0.3))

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
            # another client is served while they are all open: its descriptor lies beyond 1100
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with self.tls_context().wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    self.assertIsNotNone(tls.cipher())
            # every idle connection is still open
            for s in idle[:: 100]:
                self.assertIsNone(closed_within(s, 0.05))
        finally:
            for s in idle:
                s.close()
        self.assertNotIn("running out of filedescriptors", p.log())


if __name__ == "__main__":
    harness.main()
