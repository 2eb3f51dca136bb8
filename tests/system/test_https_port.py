"""HTTPS ports: the TLS handshake as openssl s_client sees it, with and
without client certificates, and a revoked one refused through a CRL."""

import os
import re
import subprocess
import tempfile
import shutil

import harness
from harness import ProxyTestCase, free_port

EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(cwd, *args):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    """A CA, a server certificate for 127.0.0.1, two client certificates
    (client2 revoked in crl.pem)."""
    openssl(d, "req", "-x509", *EC, "-keyout", "ca.key", "-out", "ca.crt",
            "-subj", "/CN=System Test CA", "-days", "3")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:server.test,IP:127.0.0.1\n")
    names = [("server", "/CN=server.test", ["-extfile", "server.ext"]),
             ("client1", "/CN=client1", []), ("client2", "/CN=client2", [])]
    for name, subj, extra in names:
        openssl(d, "req", *EC, "-keyout", name + ".key", "-out", name + ".csr", "-subj", subj)
        openssl(d, "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".crt", "-days", "3", *extra)
    os.mkdir(os.path.join(d, "db"))
    open(os.path.join(d, "db", "index"), "w").close()
    with open(os.path.join(d, "db", "crlnumber"), "w") as f:
        f.write("01\n")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=c\n[c]\ndatabase=db/index\ncrlnumber=db/crlnumber\n"
                "default_md=sha256\ndefault_crl_days=3\n")
    openssl(d, "ca", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key",
            "-revoke", "client2.crt")
    openssl(d, "ca", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key",
            "-gencrl", "-out", "crl.pem")


class HttpsPort(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tenvo-https-")
        make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def c(self, name):
        return os.path.join(self.certs, name)

    def start_https(self, options=""):
        port = free_port()
        line = "https_port 127.0.0.1:%d cert=%s key=%s %s\n" % (
            port, self.c("server.crt"), self.c("server.key"), options)
        p = self.proxy(line).start()
        p.wait_log("Accepting HTTPS connections at 127.0.0.1, port %d, FD " % port)
        return p, port

    def s_client(self, port, *args):
        argv = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                "-CAfile", self.c("ca.crt"), "-verify_return_error"] + list(args)
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)

    def test_handshake_with_the_ports_certificate(self):
        p, port = self.start_https()
        r = self.s_client(port, "-servername", "server.test", "-verify_hostname", "server.test")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("subject=CN = server.test", r.stdout)
        self.assertIn("Verify return code: 0 (ok)", r.stdout)
        # The certificate is for server.test: a client expecting another name refuses it.
        r = self.s_client(port, "-verify_hostname", "other.test")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        # The plain port keeps working beside it.
        self.assertIn("Accepting proxy HTTP connections at 127.0.0.1, port %d" % p.port, p.log())

    def test_client_certificate_required_and_refused(self):
        opts = "clientca=%s crlfile=%s" % (self.c("ca.crt"), self.c("crl.pem"))
        p, port = self.start_https(opts)
        good = ["-cert", self.c("client1.crt"), "-key", self.c("client1.key")]
        revoked = ["-cert", self.c("client2.crt"), "-key", self.c("client2.key")]
        r = self.s_client(port, *good)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Acceptable client certificate CA names\nCN = System Test CA", r.stdout)
        # TLS 1.2 settles the client's certificate inside the handshake.
        for args in ([], revoked):
            r = self.s_client(port, "-tls1_2", *args)
            self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        # TLS 1.3 refuses after the client's last flight; the port logs it.
        before = p.log().count("Error negotiating SSL connection")
        self.s_client(port, *revoked)
        p.wait_log("Error negotiating SSL connection", count=before + 1)
        r = self.s_client(port, "-tls1_2", *good)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_delayed_auth_asks_no_certificate(self):
        opts = "clientca=%s sslflags=DELAYED_AUTH" % self.c("ca.crt")
        p, port = self.start_https(opts)
        r = self.s_client(port, "-tls1_2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_entry_without_certificate_opens_no_socket(self):
        port = free_port()
        p = self.proxy("https_port 127.0.0.1:%d cert=%s\n" % (port, self.c("missing.pem"))).start()
        log = p.log()
        # read before the cache log opens: the message goes to standard error
        self.assertIn("Failed to acquire SSL certificate '%s'" % self.c("missing.pem"), p.stderr() + log)
        self.assertNotIn("Accepting HTTPS connections", log)
        self.assertEqual(len(re.findall(r"Accepting .*connections at", log)), 1, log)

    def test_version_outside_range_is_refused(self):
        port = free_port()
        p = self.proxy("https_port 127.0.0.1:%d cert=%s key=%s version=5\n" % (
            port, self.c("server.crt"), self.c("server.key")))
        r = p.run("-k", "parse", "-f", p.conf)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Bungled tenvo.conf line 7: https_port", r.stderr + p.log())


if __name__ == "__main__":
    harness.main()
