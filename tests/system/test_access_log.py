"""The access logs of a running proxy: opened at start, rotated on the first
user signal, and one line per transaction in the native, common and custom
formats, each field as the client sent or received it.
"""

import os
import re
import signal
import socket

import harness
from harness import NoOriginTestCase, ProxyTestCase, wait_for

# A User-Agent that every quoting context writes in its own way.
AGENT = 'probe "q" [b] 50% x\\y'

CUSTOM = ('logformat probe %>a %rm %ru %Hs %<st %Ss "%{User-Agent}>h" [%{User-Agent}>h] '
          "%#{User-Agent}>h %'{User-Agent}>h %{User-Agent}>h %{X-Missing}>h %-6>v|")


def lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return None


class AccessLogs(NoOriginTestCase):
    def start(self, logs):
        """A proxy with these access_log lines, "{dir}" standing for its directory."""
        p = self.proxy("logfile_rotate 2\n" + CUSTOM + "\n")
        with open(p.conf, "a") as f:
            f.write(logs.format(dir=p.dir))
        p.start()
        return p

    def request(self, p, path="/a", agent=AGENT, url=None):
        """One HTTP/1.0 request on its own connection; the status sent, or None for no answer."""
        if url is None:
            url = "http://127.0.0.1:%d%s" % (harness.free_port(), path)
        with p.connect() as s:
            s.sendall(("GET %s HTTP/1.0\r\nUser-Agent: %s\r\n\r\n" % (url, agent)).encode())
            s.settimeout(10)
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except (ConnectionResetError, socket.timeout):
                pass
        m = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
        return url, (int(m.group(1)) if m else None), data


    def test_rotation_on_the_first_user_signal(self):
        p = self.start("access_log {dir}/access.log tenvo\n")
        log = p.path("access.log")
        self.assertEqual(lines(log), [], "opened at start, empty")
        self.assertIsNone(lines(log + ".0"))

        p.signal(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: os.path.exists(log + ".0")), "no access.log.0 after the signal")
        self.assertTrue(wait_for(lambda: os.path.exists(log)), "the log is opened again")
        self.assertEqual(p.process.poll(), None)

        first, status, _ = self.request(p, "/before-second")
        self.assertIsNotNone(status, "no answer")
        self.assertTrue(wait_for(lambda: len(lines(log) or []) == 1), lines(log))
        p.signal(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: os.path.exists(log + ".1")))
        self.assertTrue(wait_for(lambda: lines(log) == []), lines(log))
        second, _, _ = self.request(p, "/after-second")
        self.assertTrue(wait_for(lambda: len(lines(log) or []) == 1))
        self.assertIn(second, lines(log)[0])
        self.assertIn(first, lines(log + ".0")[0], "the older line moved with its file")

    def test_a_reconfigure_closes_the_logs_and_opens_the_new_ones(self):
        p = self.start("access_log {dir}/old.log tenvo\n")
        before, status, _ = self.request(p, "/before")
        self.assertIsNotNone(status, "no answer")
        self.assertTrue(wait_for(lambda: len(lines(p.path("old.log")) or []) == 1))
        with open(p.conf) as f:
            text = f.read().replace("old.log tenvo", "new.log probe")
        p.write_config(text)
        p.signal(signal.SIGHUP)
        p.wait_log("Ready to serve requests.", count=2)
        after, _, _ = self.request(p, "/after")
        self.assertTrue(wait_for(lambda: len(lines(p.path("new.log")) or []) == 1), lines(p.path("new.log")))
        self.assertEqual(lines(p.path("new.log"))[0].split(" ")[2], after, "in the new log's own format")
        self.assertEqual(len(lines(p.path("old.log"))), 1, "the old log gets nothing more")
        self.assertIn(before, lines(p.path("old.log"))[0])

    def test_one_line_per_transaction_in_each_format(self):
        p = self.start("access_log {dir}/native.log tenvo\n"
                       "access_log {dir}/common.log common\n"
                       "access_log {dir}/custom.log probe\n")
        first, first_status, _ = self.request(p, "/probe")
        self.assertIsNotNone(first_status, "no answer")
        url, status, reply = self.request(p, "/b%20c")
        self.assertIsNotNone(status)
        body_bytes = len(reply)

        def logged(name, n):
            return wait_for(lambda: len(lines(p.path(name)) or []) >= n)

        for name in ("native.log", "common.log", "custom.log"):
            self.assertTrue(logged(name, 2), "%s: %r" % (name, lines(p.path(name))))
            self.assertEqual(len(lines(p.path(name))), 2, name)
            self.assertIn(" %s " % first, lines(p.path(name))[0], "in the order answered")

        native = lines(p.path("native.log"))[1]
        m = re.match(r"^(\d+)\.(\d{3}) +(\d+) 127\.0\.0\.1 ([A-Z_]+)/(\d{3}) (\d+) GET (\S+) - "
                     r"(?:TIMEOUT_)?([A-Z_]+)/(\S+) (\S+)$", native)
        self.assertIsNotNone(m, native)
        self.assertEqual(int(m.group(5)), status)
        self.assertEqual(int(m.group(6)), body_bytes, "bytes sent to the client")
        self.assertEqual(m.group(7), url)
        self.assertEqual((m.group(8), m.group(9)), ("NONE", "-"), "no peer selection yet")

        common = lines(p.path("common.log"))[1]
        m = re.match(r'^127\.0\.0\.1 - - \[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] '
                     r'"GET (\S+) HTTP/1\.0" (\d{3}) (\d+) ([A-Z_]+):NONE$', common)
        self.assertIsNotNone(m, common)
        self.assertEqual((m.group(1), int(m.group(2)), int(m.group(3))), (url, status, body_bytes))

        custom = lines(p.path("custom.log"))[1]
        fields = custom.split(" ")
        self.assertEqual(fields[:5], ["127.0.0.1", "GET", url, str(status), str(body_bytes)], custom)
        self.assertRegex(fields[5], r"^[A-Z_]+$")
        rest = custom[len(" ".join(fields[:6])) + 1:]
        expected = ('"probe \\"q\\" [b] 50% x\\\\y" '      # inside double quotes: a quoted string
                    "[probe \"q\" %5bb%5d 50%25 x\\\\y] "  # inside brackets
                    "probe%20%22q%22%20%5bb%5d%2050%25%20x%5cy "  # URL encoding
                    + AGENT + " "                          # raw
                    "probe%20%22q%22%20%5bb%5d%2050%%20x%5cy "  # no context: '%' stays
                    "- 1.0   |")
        self.assertEqual(rest, expected)

    def test_the_url_logged_is_the_canonical_one_without_password_or_query(self):
        p = self.start("access_log {dir}/native.log tenvo\n")
        port = harness.free_port()
        base = "http://127.0.0.1:%d" % port
        cases = (
            (base + "/plain", base + "/plain"),
            ("http://user:secret@127.0.0.1:%d/login" % port, "http://user@127.0.0.1:%d/login" % port),
            (base + "/q?term=1", base + "/q?"),
            ("http://127.0.0.1:80/default-port", "http://127.0.0.1/default-port"),
        )
        for n, (sent, _) in enumerate(cases, 1):
            _, status, _ = self.request(p, url=sent)
            self.assertIsNotNone(status, sent)
            self.assertTrue(wait_for(lambda: len(lines(p.path("native.log")) or []) >= n))
        logged = [line.split()[6] for line in lines(p.path("native.log"))]
        self.assertEqual(logged, [want for _, want in cases])


if __name__ == "__main__":
    harness.main()
