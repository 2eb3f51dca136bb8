"""Management requests ("cache_object" URLs) through the running proxy: the
menu, registered reports, unknown and hidden actions, the password checks and
that a password never reaches a log."""

import base64
import os
import re

import harness
from harness import NoOriginTestCase
from test_client_requests import Client

MENU_LINE = re.compile(r"^ (\S+) {0,22}\t([^\t]+)\t(public|protected|hidden|disabled)$")


class CacheManager(NoOriginTestCase):
    def start(self, extra=""):
        p = self.proxy("debug_options ALL,9\naccess_log %s tenvo\n" % os.path.join("{dir}", "access.log")
                       + extra)
        # the configuration names its own directory for the access log
        with open(p.conf) as f:
            text = f.read()
        p.write_config(text.replace("{dir}", p.dir))
        p.start()
        return p

    def ask(self, p, action, headers=b""):
        """One HTTP/1.0 request for the action; the reply head and body."""
        c = Client(p)
        try:
            c.send(b"GET cache_object://localhost/%s HTTP/1.0\r\n%s\r\n" % (action.encode(), headers))
            raw = c.rest()
        finally:
            c.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        hdrs = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs[name.strip().lower()] = value.strip()
        return status, hdrs, body.decode("latin-1")

    def access_log(self, p):
        path = os.path.join(p.dir, "access.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_menu_reports_and_unknown_actions(self):
        p = self.start()
        for path in ("menu", "", "menu/extra/words"):
            with self.subTest(path=path):
                status, hdrs, body = self.ask(p, path)
                self.assertEqual(status, 200)
                self.assertEqual(hdrs.get("content-type"), "text/plain")
                self.assertNotIn("content-length", hdrs)
                lines = body.split("\n")
                self.assertEqual(lines[-1], "", "every line ends with a newline")
                parsed = {}
                for line in lines[:-1]:
                    m = MENU_LINE.match(line)
                    self.assertIsNotNone(m, repr(line))
                    # a name shorter than 22 columns is padded to them
                    if len(m.group(1)) < 22:
                        self.assertEqual(line.index("\t"), 23, repr(line))
                    parsed[m.group(1)] = (m.group(2), m.group(3))
                self.assertIn(" menu                  \tThis Cachemanager Menu\tpublic", lines)
                self.assertEqual(parsed["shutdown"], ("Shut Down the Tenvo Process", "hidden"))
                self.assertEqual(parsed["offline_toggle"], ("Toggle offline_mode setting", "hidden"))
                self.assertEqual(parsed["forward"], ("Request Forwarding Statistics", "public"))
                self.assertEqual(parsed["pconn"][1], "public")
        for action in ("forward", "pconn"):
            with self.subTest(action=action):
                status, hdrs, body = self.ask(p, action)
                self.assertEqual(status, 200)
                self.assertEqual(hdrs.get("content-type"), "text/plain")
                self.assertNotEqual(body, "")
        # unknown, wrongly cased and hidden actions are all "not found"
        for action in ("no_such_action", "MENU", "shutdown", "offline_toggle", "config"):
            with self.subTest(action=action):
                status, hdrs, body = self.ask(p, action)
                self.assertEqual(status, 404)
                self.assertEqual(hdrs.get("x-tenvo-error", "").split()[0], "ERR_INVALID_URL")
        p.wait_log("cachemgrParseUrl: action 'no_such_action' not found")
        p.wait_log("cachemgrParseUrl: action 'shutdown' is hidden")
        self.assertFalse(p.process.poll() is not None, "a hidden shutdown never runs")

    def test_passwords(self):
        p = self.start("cachemgr_passwd s3cretpw offline_toggle forward\n"
                       "cachemgr_passwd disable pconn\n"
                       "cachemgr_passwd none config\n")
        status, _, body = self.ask(p, "menu")
        self.assertEqual(status, 200)
        self.assertIn(" offline_toggle        \tToggle offline_mode setting\tprotected\n", body)
        self.assertIn(" pconn                 \tPersistent Connection Utilization Histograms\tdisabled\n", body)
        self.assertIn(" config                \tCurrent Tenvo Configuration\tpublic\n", body)
        self.assertIn(" shutdown              \tShut Down the Tenvo Process\thidden\n", body)

        auth = lambda text: b"Authorization: Basic " + base64.b64encode(text) + b"\r\n"
        cases = [
            # (path, headers, status, body start)
            ("forward", b"", 401, None),
            ("forward@wrongpw", b"", 401, None),
            ("forward@s3cretpw", b"", 200, None),
            ("forward", auth(b"admin:s3cretpw"), 200, None),
            # the header overrides the URL; a header without a colon does not
            ("forward@s3cretpw", auth(b"admin:wrongpw"), 401, None),
            ("forward@s3cretpw", auth(b"nocolon"), 200, None),
            ("offline_toggle@s3cretpw", b"", 200, "offline_mode is now ON\n"),
            ("offline_toggle@s3cretpw", b"", 200, "offline_mode is now OFF\n"),
            ("pconn@s3cretpw", b"", 404, None),
            ("config", b"", 200, None),
        ]
        for path, headers, want, start in cases:
            with self.subTest(path=path, headers=headers):
                status, hdrs, body = self.ask(p, path, headers)
                self.assertEqual(status, want)
                if want == 401:
                    action = path.split("@")[0]
                    self.assertEqual(hdrs.get("www-authenticate"), 'Basic realm="%s"' % action)
                    self.assertEqual(hdrs.get("x-tenvo-error", "").split()[0], "ERR_CACHE_MGR_ACCESS_DENIED")
                if start is not None:
                    self.assertEqual(body, start)
        p.wait_log("CACHEMGR: <unknown>@127.0.0.1: password needed for 'forward'")
        p.wait_log("CACHEMGR: <unknown>@127.0.0.1: incorrect password for 'forward'")
        p.wait_log("CACHEMGR: admin@127.0.0.1: incorrect password for 'forward'")
        p.wait_log("CACHEMGR: admin@127.0.0.1 requesting 'forward'")
        p.wait_log("offline_mode now OFF.")
        p.wait_log("objectcacheStart: 'cache_object://localhost/forward'")
        # the cache manager's own lines name the URL and the user, never the password
        own = [line for line in p.log().splitlines()
               if "objectcacheStart" in line or "CACHEMGR" in line or "cachemgr" in line]
        self.assertTrue(own)
        for line in own:
            self.assertNotIn("s3cretpw", line)
            self.assertNotIn("wrongpw", line)
        # the entry's URL, and so the access log, is the URL without the password
        harness.wait_for(lambda: self.access_log(p).count("cache_object://localhost/") >= len(cases) + 1)
        logged = self.access_log(p)
        self.assertIn("cache_object://localhost/offline_toggle ", logged)
        self.assertNotIn("s3cretpw", logged)
        self.assertNotIn("wrongpw", logged)
        self.assertNotIn("@", logged.replace("<unknown>@", ""))
        # nor does any line of the cache log, at every debug level
        self.assertNotIn("s3cretpw", p.log())
        self.assertNotIn("wrongpw", p.log())

    def test_shutdown_by_command(self):
        p = self.start("cachemgr_passwd stop-now shutdown\nshutdown_lifetime 1 seconds\n")
        status, _, body = self.ask(p, "shutdown@stop-now")
        self.assertEqual(status, 200)
        self.assertEqual(body, "")
        p.wait_log("Shutdown by command.")
        p.wait_exit()
        self.assertEqual(p.process.returncode, 0)


if __name__ == "__main__":
    harness.main()
