"""What the authentication system tests share: a proxy whose Basic helper
(tests/helpers/basic_auth_users.py) checks a user file and logs the names
it is asked about, clients through http.client and curl, and a check at the
end of every test that no password or encoded credential reached the cache
log, which every proxy here writes at every debug level."""

import base64
import http.client
import os
import signal
import subprocess

from forwarding import ForwardTestCase, wait_for

HELPER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers",
                                       "basic_auth_users.py"))
REALM = "Tenvo test realm"
CHALLENGE = 'Basic realm="%s"' % REALM

LONG_PASSWORD = "Long-secret-" + "".join(chr(ord("a") + i % 26) for i in range(88))   # 100 characters
# '%' is escaped as "%25" on the helper line: 3 + 3 * 340 = 1023 characters, the most a field may take
PCT_PASSWORD = "Pct" + "%" * 340

# name -> password of the user file; none of these may appear in a cache log
USERS = {
    "alice": "Alice-secret-9Qx7",
    "bob": "Bob-secret-4Kd2",
    "carol": "Carol-secret-7Zt5",
    "longpw": LONG_PASSWORD,
    "pct": PCT_PASSWORD,
    "n" * 1023: "Long-name-secret-3Hw8",
    # blanks, '+', '&' and a byte above 127 travel escaped on the helper line
    "escaped": "Blank secret+2&\xe9t\xe9",
}
# users whose helper answer is not the plain "OK": name -> (password, answer line)
ANSWERS = {
    "okay": ("Okay-secret-2Pn5", "OKAY"),
    "lower": ("Lower-secret-5Gc3", "ok fine"),
    "spaced": ("Spaced-secret-8Ty1", " OK"),
    "refused": ("Refused-secret-4Wq9", "ERR Your account is locked"),
    "bare": ("Bare-secret-3Ls6", "ERR"),
}
WRONG = "Wrong-secret-1Vb6"
SECRETS = (list(USERS.values()) + [pw for pw, _ in ANSWERS.values()]
           + [WRONG, LONG_PASSWORD[:63], "Pct%%%%%%%%", "Empty-name-secret-8Jm1", "Broken-secret-6Rf4"])


# every encoded credential sent: none may reach a cache log either
TOKENS = set()


def helper_escape(text):
    """A text as the proxy escapes it on a helper line."""
    return "".join("%%%02X" % ord(c) if c in " <>\"#{}|\\^~[]`'%" or ord(c) <= 0x1f or ord(c) >= 0x7f else c
                   for c in text)


def basic_raw(cleartext):
    return "Basic " + base64.b64encode(cleartext).decode()


def basic(user, password):
    header = basic_raw(("%s:%s" % (user, password)).encode("latin-1"))
    if len(password) >= 8:
        TOKENS.add(header.split()[1])
    return header


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class AuthTestCase(ForwardTestCase):
    def setUp(self):
        super().setUp()
        self.exposed = []

    def tearDown(self):
        # the whole log is on disk once the proxy stopped
        problems = []
        for p in self.proxies:
            if p.process is not None and p.process.poll() is None:
                status = p.stop()
                if status not in (0, None):
                    problems.append("tenvo exited with status %s; stderr:\n%s" % (status, p.stderr()[-3000:]))
            log = p.log()
            secrets = SECRETS + self.exposed
            # as the helper line carries them, and as the clients sent them
            for secret in secrets + [helper_escape(x) for x in secrets] + sorted(TOKENS):
                if secret in log:
                    line = next(l for l in log.splitlines() if secret in l)
                    problems.append("the cache log holds a secret %r:\n%s" % (secret[:20], line[:300]))
        super().tearDown()
        if problems:
            self.fail("\n".join(problems))

    def auth_proxy(self, extra="", delay=None, children=2, ttl=None, users=USERS,
                   rules="acl u proxy_auth REQUIRED\nhttp_access allow u\n"):
        """A started proxy whose Basic helper checks users; its native access log
        is access.log, its common one common.log, the helper's log helper.log."""
        d = self.tmpdir()
        userfile = os.path.join(d, "users")
        with open(userfile, "w", encoding="latin-1") as f:
            for name, password in users.items():
                f.write("%s:%s\n" % (name, password))
            for name, (password, answer) in ANSWERS.items():
                f.write("%s:%s:%s\n" % (name, password, answer))
        self.helper_log = os.path.join(d, "helper.log")
        program = "/usr/bin/python3 %s %s %s" % (HELPER, userfile, self.helper_log)
        if delay is not None:
            program += " %s" % delay
        # a rotation reopens the cache log in place
        conf = ("debug_options ALL,9\nlogfile_rotate 0\n"
                "auth_param basic program %s\n"
                "auth_param basic children %d\n"
                "auth_param basic realm %s\n" % (program, children, REALM))
        if ttl is not None:
            conf += "auth_param basic credentialsttl %d seconds\n" % ttl
        conf += rules + extra
        p = self.proxy(conf)
        # lines may name the proxy's own directory
        with open(p.conf) as f:
            text = f.read()
        p.write_config(text.replace("{dir}", p.dir))
        with open(p.conf, "a") as f:
            f.write("access_log %s common\n" % p.path("common.log"))
        return self.fproxy_started(p)

    def fproxy_started(self, p):
        with open(p.conf, "a") as f:
            f.write("access_log %s tenvo\nstrip_query_terms off\n" % p.path("access.log"))
        return p.start()

    def restart(self, p, sig):
        """A reconfigure (SIGHUP) or log rotation (SIGUSR1), waited for."""
        if sig == signal.SIGHUP:
            done = p.log().count("Ready to serve requests.") + 1
            p.signal(sig)
            p.wait_log("Ready to serve requests.", count=done)
        else:
            done = p.log().count("helperOpenServers: Starting") + 1
            p.signal(sig)
            p.wait_log("helperOpenServers: Starting", count=done)

    def helper_lines(self):
        try:
            with open(self.helper_log, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def get(self, port, url, auth=None, header="Proxy-Authorization", host=None):
        """One request through http.client on its own connection."""
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            headers = {"Connection": "close"}
            if auth is not None:
                headers[header] = auth
            if host is not None:
                headers["Host"] = host
            c.request("GET", url, headers=headers)
            r = c.getresponse()
            return Answer(r.status, r.getheaders(), r.read())
        finally:
            c.close()

    def curl(self, p, url, user=None):
        """curl through the proxy (-x, -U); the status and the body."""
        argv = ["curl", "-q", "-s", "-S", "--max-time", "30", "-x", "http://127.0.0.1:%d" % p.port,
                "-o", "-", "-w", "\n%{http_code}"]
        if user is not None:
            argv += ["-U", user]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        out = subprocess.run(argv + [url], capture_output=True, env=env, timeout=60)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code), body

    def assertChallenged(self, r, header="Proxy-Authenticate", status=407):
        self.assertEqual(r.status, status, r.body[:300])
        self.assertEqual(r.header(header), CHALLENGE)
        self.assertEqual((r.header("X-Tenvo-Error") or "").split()[0], "ERR_CACHE_ACCESS_DENIED")

    def native_users(self, p, count):
        """The user column of the first count native access-log lines."""
        return [l.line.split()[7] for l in self.log_lines(p, count)[:count]]

    def common_lines(self, p, count):
        path = p.path("common.log")

        def read():
            try:
                with open(path) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        wait_for(lambda: len(read()) >= count, 10)
        got = read()
        self.assertGreaterEqual(len(got), count, got)
        return got
