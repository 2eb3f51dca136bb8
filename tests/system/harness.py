"""Shared harness of the system tests: runs the built tenvo on loopback.

A test makes a Proxy, which writes a configuration into a temporary
directory (every path inside it, a free loopback port, a loopback name
server that is never the machine's own), starts ``tenvo -N -D -f CONF``,
waits for "Ready to serve requests." in the cache log and stops the process
at the end.  A test fails when the process died unexpectedly or logged an
assertion or a FATAL line that the test did not say it expects.
"""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("TENVO_BINARY", "")

# Never this machine's resolver: a loopback address on which nothing answers.
UNUSED_NAMESERVER = "127.0.0.254"

# The error-page templates of the checkout (none are installed under /tenvo here).
ERROR_DIRECTORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                "..", "..", "share", "errors"))


# Ports handed out by free_port in this process, never handed out twice.
_given_ports = set()


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that is free right now.

    Picked below the kernel's range of local ports for outgoing connections,
    so that no client connection of a test running beside this one can take
    it between the pick and the proxy's bind; tried with a bind of its own."""
    low, _ = _ephemeral_range()
    top = min(low - 1, 32767)
    for _ in range(500):
        port = random.randint(10000, top) if top > 10000 else 0
        if port in _given_ports:
            continue
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            port = s.getsockname()[1]
        _given_ports.add(port)
        return port
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, interval=0.05):
    """Polls predicate until it is true or the timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def recv_until_close(sock, data=b""):
    """Appends to data what sock sends until the peer closes; returns it all."""
    data = bytes(data)
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return data
        data += chunk


def unlinkd_binary():
    """The unlink helper built beside the tenvo binary."""
    return os.path.join(os.path.dirname(BINARY), "unlinkd")


SHARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share")


def store_lines(directory, extra=""):
    """Configuration lines of the store that a test needs unless it gives its own:
    a null cache directory (none under /tenvo exists here), the built unlink helper,
    a store log in the test's directory, and the checkout's MIME table, icons and
    error pages (a start stops when they are missing)."""
    lines = []
    # the access lists a configuration leaves empty default to rules over "all"
    if "acl all " not in extra:
        lines.append("acl all src 0.0.0.0/0.0.0.0")
    # requests pass unless the test writes its own http_access rules
    if not re.search(r"(?m)^http_access\s", extra):
        lines.append("http_access allow all")
    if "mime_table" not in extra:
        lines.append("mime_table %s" % os.path.join(SHARE, "mime.conf"))
    if "icon_directory" not in extra:
        lines.append("icon_directory %s" % os.path.join(SHARE, "icons"))
    if "error_directory" not in extra:
        lines.append("error_directory %s" % ERROR_DIRECTORY)
    if "cache_store_log" not in extra:
        lines.append("cache_store_log %s" % os.path.join(directory, "store.log"))
    if "cache_dir" not in extra:
        lines.append("cache_dir null %s" % directory)
    if "unlinkd_program" not in extra:
        lines.append("unlinkd_program %s" % unlinkd_binary())
    return lines


class Proxy:
    """One tenvo process with its own directory, configuration and port."""

    def __init__(self, extra="", expect_errors=(), base_config=True):
        self.dir = tempfile.mkdtemp(prefix="tenvo-sys-")
        self.port = free_port()
        self.conf = os.path.join(self.dir, "tenvo.conf")
        self.cache_log = os.path.join(self.dir, "cache.log")
        self.pid_file = os.path.join(self.dir, "tenvo.pid")
        self.expect_errors = list(expect_errors)
        self.process = None
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        lines = []
        if base_config:
            lines += [
                "visible_hostname tenvo-test.localhost",
                "http_port 127.0.0.1:%d" % self.port,
                "dns_nameservers %s" % UNUSED_NAMESERVER,
                "cache_log %s" % self.cache_log,
                "pid_filename %s" % self.pid_file,
                "coredump_dir %s" % self.dir,
            ]
        # after the test's own lines, so that their line numbers stay put
        tail = ""
        if base_config:
            tail = ("" if extra.endswith("\n") or not extra else "\n") + "\n".join(store_lines(self.dir, extra)) + "\n"
        self.write_config("\n".join(lines) + "\n" + extra + tail)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_config(self, text):
        with open(self.conf, "w") as f:
            f.write(text)

    def run(self, *args, timeout=30):
        """Runs tenvo once with these arguments to its end; returns the CompletedProcess."""
        return subprocess.run([BINARY] + list(args), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def start(self, *args, wait=True):
        argv = [BINARY, "-N", "-D", "-f", self.conf] + list(args)
        for attempt in range(3):
            with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
                self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            if not wait:
                return self
            try:
                self.wait_log("Ready to serve requests.")
                return self
            except AssertionError:
                # The port was free when picked, but another test's connection
                # may have taken it as its local port since: pick another.
                if attempt == 2 or not self._lost_port():
                    raise
        return self

    def _lost_port(self):
        """After a failed start: whether only the picked HTTP port was taken
        meanwhile; if so the configuration gets a new one and the log is reset."""
        if self.process.poll() is None:
            return False
        mine = "127.0.0.1:%d" % self.port
        if "Cannot bind socket" not in self.log() or mine not in self.log():
            return False
        with open(self.conf) as f:
            text = f.read()
        if "http_port %s\n" % mine not in text:
            return False
        self.port = free_port()
        self.write_config(text.replace("http_port %s\n" % mine, "http_port 127.0.0.1:%d\n" % self.port, 1))
        os.unlink(self.cache_log)
        return True

    def log(self):
        try:
            with open(self.cache_log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=20.0, count=1):
        """Waits until the cache log holds text (at least count times)."""
        def seen():
            # a process that logged the text and then ended (a shutdown) has logged it
            if self.log().count(text) >= count:
                return True
            if self.process is not None and self.process.poll() is not None:
                if self.log().count(text) >= count:
                    return True
                raise AssertionError("tenvo exited with status %s before logging %r\nlog:\n%s\nstderr:\n%s"
                                     % (self.process.returncode, text, self.log(), self.stderr()))
            return False
        if not wait_for(seen, timeout):
            raise AssertionError("timed out waiting for %r in the cache log\nlog:\n%s" % (text, self.log()))

    def signal(self, sig):
        self.process.send_signal(sig)

    def wait_exit(self, timeout=30.0):
        return self.process.wait(timeout=timeout)

    def connect(self, timeout=5.0):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def unexpected_errors(self):
        """Assertion and FATAL lines of the cache log that the test did not expect."""
        bad = []
        for line in self.log().splitlines():
            if "assertion failed" in line or "FATAL:" in line:
                if not any(re.search(p, line) for p in self.expect_errors):
                    bad.append(line)
        return bad

    def stop(self):
        """Ends the process if it still runs (interrupt: one second) and cleans up."""
        status = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)
                try:
                    status = self.process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
                    raise AssertionError("tenvo did not stop on the interrupt signal\n" + self.log())
            else:
                status = self.process.returncode
        return status

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ProxyTestCase(unittest.TestCase):
    """A test case whose proxies are stopped and checked at the end of each test."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.fail("TENVO_BINARY does not name the built tenvo")
        self.proxies = []

    def proxy(self, extra="", **kw):
        p = Proxy(extra, **kw)
        self.proxies.append(p)
        return p

    def tearDown(self):
        problems = []
        for p in self.proxies:
            running = p.process is not None and p.process.poll() is None
            died = p.process is not None and not running and p.process.returncode < 0
            try:
                p.stop()
            except AssertionError as e:
                problems.append(str(e))
            if died and not getattr(p, "expect_death", False):
                problems.append("tenvo died from signal %d\n%s" % (-p.process.returncode, p.log()))
            bad = p.unexpected_errors()
            if bad:
                problems.append("unexpected lines in the cache log:\n" + "\n".join(bad))
            if not problems:
                p.cleanup()
        if problems:
            self.fail("\n\n".join(problems))


def main():
    unittest.main(verbosity=2)


class NoOriginTestCase(ProxyTestCase):
    """For tests of the client side that reach no origin: never_direct leaves
    misses without a next hop, so they end at once with ERR_CANNOT_FORWARD 503."""

    NO_ORIGIN = "acl tenvo_no_origin src 0.0.0.0/0\nnever_direct allow tenvo_no_origin\n"

    def proxy(self, extra="", **kw):
        if kw.get("base_config", True):
            extra = extra + ("" if extra.endswith("\n") or not extra else "\n") + self.NO_ORIGIN
        return super().proxy(extra, **kw)
