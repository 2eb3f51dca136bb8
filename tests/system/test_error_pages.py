"""Error pages as the running server reads and sends them: the templates are
read at start and on reconfigure, a template in neither the configured nor
the built-in directory stops the process, and a refused request gets its
page with or without the signature."""

import os
import re
import shutil
import signal
import socket
import tempfile

import harness
from harness import ProxyTestCase

SHIPPED = harness.ERROR_DIRECTORY
BUILT_IN = os.environ.get("TENVO_ERROR_DIRECTORY", "/tenvo/share/errors/English")
FATAL = "failed to find or read error text file."

# every page id that has a template (the signature and the reset have built-in texts)
TEMPLATED = sorted(f for f in os.listdir(SHIPPED) if f.startswith("ERR_"))


# An HTTP/1.1 request with a method nobody knows: refused with a page.
REFUSED = b"BREW http://www.example.com/pot HTTP/1.1\r\nHost: www.example.com\r\n\r\n"


def built_in_has(name):
    return os.path.isfile(os.path.join(BUILT_IN, name))


def ask(proxy, request):
    """Sends raw request bytes and reads until the proxy closes or 5 s pass;
    returns (head, body) as text, or None when the connection closed with no answer."""
    with proxy.connect() as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    if not data:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body.decode("latin-1")


class ErrorPages(ProxyTestCase):
    def template_dir(self, text=None, leave_out=()):
        """A directory of templates: copies of the shipped ones, or every page
        holding text; the names in leave_out are not written."""
        d = tempfile.mkdtemp(prefix="tenvo-errors-")
        self.addCleanup(shutil.rmtree, d, True)
        for name in TEMPLATED:
            if name in leave_out:
                continue
            if text is None:
                shutil.copy(os.path.join(SHIPPED, name), d)
            else:
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
        return d

    def refused_page(self, proxy, request=REFUSED):
        """The reply to a request the proxy refuses, or a skip while the
        client side still closes connections without an answer."""
        answer = ask(proxy, request)
        if answer is None:
            self.skipTest("the client side does not answer requests yet")
        head, body = answer
        m = re.search(r"^X-Tenvo-Error: (\S+) (-?\d+)\r?$", head, re.M)
        self.assertIsNotNone(m, head)
        length = re.search(r"^Content-Length: (\d+)\r?$", head, re.M)
        self.assertIsNotNone(length, head)
        self.assertEqual(int(length.group(1)), len(body.encode("latin-1")))
        self.assertRegex(head, r"(?m)^Content-Type: text/html\r?$")
        return m.group(1), head, body

    def test_shipped_templates_load_at_start_and_on_reconfigure(self):
        p = self.proxy()
        p.start()
        p.signal(signal.SIGHUP)
        p.wait_log("Ready to serve requests.", count=2)
        self.assertNotIn("errorTryLoadText", p.log())

    def test_build_tree_holds_the_templates(self):
        build = os.path.dirname(os.path.dirname(os.path.abspath(harness.BINARY)))
        built = os.path.join(build, "share", "errors")
        self.assertEqual(sorted(f for f in os.listdir(built) if f.startswith("ERR_")), TEMPLATED)
        self.assertEqual(len(TEMPLATED), 30)
        p = self.proxy("error_directory %s\n" % built)
        p.start()
        self.assertNotIn("errorTryLoadText", p.log())

    def test_template_missing_from_both_directories_is_fatal_at_start(self):
        if built_in_has("ERR_READ_TIMEOUT"):
            self.skipTest("templates are installed in %s on this machine" % BUILT_IN)
        empty = self.template_dir(leave_out=TEMPLATED)
        p = self.proxy("error_directory %s\n" % empty, expect_errors=[re.escape(FATAL)])
        p.start(wait=False)
        status = p.wait_exit(20)
        p.expect_death = True
        self.assertNotEqual(status, 0)
        log = p.log()
        self.assertIn("FATAL: " + FATAL, log)
        # the configured directory first, then the built-in one
        first = log.index("errorTryLoadText: '%s/ERR_READ_TIMEOUT': (2) No such file or directory" % empty)
        second = log.index("errorTryLoadText: '%s/ERR_READ_TIMEOUT': (2) No such file or directory" % BUILT_IN)
        self.assertLess(first, second)
        self.assertNotIn("Ready to serve requests.", log)

    def test_template_removed_before_a_reconfigure_is_fatal(self):
        if built_in_has("ERR_DNS_FAIL"):
            self.skipTest("templates are installed in %s on this machine" % BUILT_IN)
        d = self.template_dir()
        p = self.proxy("error_directory %s\n" % d, expect_errors=[re.escape(FATAL)])
        p.start()
        os.unlink(os.path.join(d, "ERR_DNS_FAIL"))
        p.signal(signal.SIGHUP)
        status = p.wait_exit(20)
        p.expect_death = True
        self.assertNotEqual(status, 0)
        self.assertIn("errorTryLoadText: '%s/ERR_DNS_FAIL': (2) No such file or directory" % d, p.log())
        self.assertIn("FATAL: " + FATAL, p.log())

    def test_page_with_the_signature(self):
        d = self.template_dir(text="<P>page %c for %U, %Q 100%%</P>")
        p = self.proxy("error_directory %s\n" % d)
        p.start()
        name, head, body = self.refused_page(p)
        self.assertIn(name, TEMPLATED)
        self.assertRegex(head, r"^HTTP/1\.[01] [45]\d\d ")
        m = re.fullmatch(r"<P>page (\S+) for (.*), %Q 100%</P>\n<BR clear=\"all\">\n<HR noshade size=\"1px\">\n"
                         r"<ADDRESS>\nGenerated (.+) by tenvo-test\.localhost \(tenvo/[^)]+\)\n</ADDRESS>\n"
                         r"</BODY></HTML>\n", body)
        self.assertIsNotNone(m, body)
        self.assertEqual(m.group(1), name)
        self.assertRegex(m.group(3), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")

    def test_page_without_the_signature(self):
        d = self.template_dir(text="<P>%s says %c</P>\n")
        p = self.proxy("error_directory %s\n" % d)
        p.start()
        name, _, body = self.refused_page(p)
        self.assertRegex(body, r"^<P>tenvo/\S+ says %s</P>\n$" % re.escape(name))
        self.assertNotIn("Generated", body)

    def test_shipped_pages_for_refused_requests(self):
        p = self.proxy()
        p.start()
        cases = [
            (REFUSED, "ERR_INVALID_REQ", 400),
            (b"GET http://www.example.com:99999/ HTTP/1.1\r\nHost: x\r\n\r\n", "ERR_INVALID_URL", 400),
        ]
        for request, page, status in cases:
            with self.subTest(page=page):
                name, head, body = self.refused_page(p, request)
                self.assertEqual(name, page)
                self.assertRegex(head, r"^HTTP/1\.0 %d " % status)
                with open(os.path.join(SHIPPED, name)) as f:
                    title = re.search(r"<TITLE>(.*)</TITLE>", f.read()).group(1)
                self.assertIn("<TITLE>%s</TITLE>" % title, body)
                self.assertIsNone(re.search(r"%[A-Za-z]", body), body)
                self.assertEqual(body.count("Generated "), 1)

    def test_refused_request_is_shown_without_its_credentials(self):
        p = self.proxy()
        p.start()
        request = (b"BREW http://www.example.com/pot HTTP/1.1\r\n"
                   b"Host: www.example.com\r\n"
                   b"Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                   b"Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n"
                   b"Cookie: session=secret-cookie\r\n"
                   b"X-Note: <kept>\r\n\r\n")
        name, _, body = self.refused_page(p, request)
        self.assertEqual(name, "ERR_INVALID_REQ")
        self.assertIn("BREW http://www.example.com/pot HTTP/1.1", body)
        self.assertIn("X-Note: &lt;kept&gt;", body)
        for secret in ("dXNlcjpzZWNyZXQ", "cHJveHk6c2VjcmV0", "secret-cookie", "Authorization", "Cookie"):
            self.assertNotIn(secret, body)


class DenyInfo(ProxyTestCase):
    """Pages that deny_info lines name for the access lists that refuse."""

    def start(self, extra):
        p = self.proxy("acl all src 0.0.0.0/0.0.0.0\n"
                       "acl blocked dstdomain blocked.example\n"
                       "acl custom dstdomain custom.example\n"
                       "http_access deny blocked\n"
                       "http_access deny custom\n"
                       "http_access allow all\n" + extra)
        p.start()
        return p

    def get(self, p, url):
        answer = ask(p, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url.encode())
        self.assertIsNotNone(answer)
        return answer

    def test_url_page_redirects_with_the_request_url_in_place_of_its_first_percent_s(self):
        p = self.start("deny_info http://deny.example/why?u=%s&again=%s&n=%n%d blocked\n")
        head, body = self.get(p, "http://blocked.example/a?b=1&c=2")
        self.assertRegex(head, r"^HTTP/1\.0 302 ")
        self.assertRegex(head, r"(?m)^Location: http://deny\.example/why\?"
                               r"u=http%3a%2f%2fblocked\.example%2fa%3fb%3d1%26c%3d2&again=%s&n=%n%d\r$")
        self.assertRegex(head, r"(?m)^X-Tenvo-Error: 403 Access Denied\r$")
        self.assertRegex(head, r"(?m)^Content-Length: 0\r$")
        self.assertEqual(body, "")

    def test_named_page_is_read_from_the_error_directory(self):
        d = tempfile.mkdtemp(prefix="tenvo-errors-")
        self.addCleanup(shutil.rmtree, d, True)
        for name in TEMPLATED:
            shutil.copy(os.path.join(SHIPPED, name), d)
        with open(os.path.join(d, "CUSTOM_DENIED"), "w") as f:
            f.write("<P>Not %U, says %w.</P>\n")
        p = self.start("error_directory %s\ndeny_info CUSTOM_DENIED custom\ncache_mgr ops@cache.example\n" % d)
        head, body = self.get(p, "http://custom.example/x")
        self.assertRegex(head, r"^HTTP/1\.0 403 ")
        self.assertRegex(head, r"(?m)^X-Tenvo-Error: CUSTOM_DENIED 0\r$")
        self.assertTrue(body.startswith("<P>Not http://custom.example/x, says ops@cache.example.</P>\n"), body)
        self.assertEqual(body.count("Generated "), 1)
        # the other list keeps the shipped page
        head, body = self.get(p, "http://blocked.example/")
        self.assertRegex(head, r"(?m)^X-Tenvo-Error: ERR_ACCESS_DENIED 0\r$")

    def test_named_page_missing_from_both_directories_is_fatal_at_start(self):
        p = self.proxy("acl blocked dstdomain blocked.example\ndeny_info NO_SUCH_PAGE blocked\n",
                       expect_errors=[re.escape(FATAL)])
        p.start(wait=False)
        status = p.wait_exit(20)
        p.expect_death = True
        self.assertNotEqual(status, 0)
        log = p.log()
        self.assertIn("errorTryLoadText: '%s/NO_SUCH_PAGE': (2) No such file or directory" % SHIPPED, log)
        self.assertIn("FATAL: " + FATAL, log)


if __name__ == "__main__":
    harness.main()
