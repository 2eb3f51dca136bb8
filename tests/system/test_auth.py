"""Proxy authentication with the Basic scheme through a helper that checks a
user file: challenges (407 on the proxy port, 401 on accelerator ports),
good and refused credentials, the user name in the access logs, credentials
kept between requests and checked again after their lifetime, one check for
concurrent requests of a user, another password arriving while a check
runs, "proxy_auth_regex", the helper report, long passwords and credentials
too long for a helper line.  Every proxy here logs at every debug level,
and no password or encoded credential may ever reach its cache log."""

import base64
import http.client
import os
import signal
import subprocess
import threading
import time

import harness
from forwarding import Client, ForwardTestCase, request_bytes, wait_for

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
SECRETS = list(USERS.values()) + [pw for pw, _ in ANSWERS.values()] + [WRONG, LONG_PASSWORD[:63], "Pct%%%%%%%%", "Empty-name-secret-8Jm1",
                                  "Broken-secret-6Rf4"]


# every encoded credential sent: none may reach a cache log either
TOKENS = set()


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
            for secret in SECRETS + self.exposed + sorted(TOKENS):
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


class Challenges(AuthTestCase):
    def test_credentials_decide_between_a_challenge_and_the_origin(self):
        o = self.origin()
        p = self.auth_proxy()
        cases = [
            ("no credentials", None, None),
            ("good", basic("alice", USERS["alice"]), "alice"),
            ("wrong password", basic("alice", WRONG), None),
            ("unknown user", basic("mallory", USERS["bob"]), None),
            ("empty name", basic("", "Empty-name-secret-8Jm1"), None),
            ("names are not case sensitive", basic("BoB", USERS["bob"]), "bob"),
            ("another scheme", "Digest username=\"alice\"", None),
        ]
        for n, (label, auth, user) in enumerate(cases):
            with self.subTest(label):
                r = self.get(p.port, o.url("/c%d" % n), auth)
                if user is None:
                    self.assertChallenged(r)
                    self.assertEqual(o.requests("/c%d" % n), [])
                else:
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, b"origin /c%d\n" % n)
                    # the proxy's credentials stop here
                    got = self.one(o, "/c%d" % n)
                    self.assertNotIn("proxy-authorization", [h.lower() for h, _ in got["headers"]])
        # an origin's own challenge passes as it came, with none of the proxy's added
        r = self.get(p.port, o.url("/status/401?WWW-Authenticate=Basic%20realm%3D%22origin%22"),
                     basic("alice", USERS["alice"]))
        self.assertEqual(r.status, 401)
        self.assertEqual([v for n, v in r.headers if n.lower() == "www-authenticate"], ['Basic realm="origin"'])
        self.assertIsNone(r.header("Proxy-Authenticate"))
        # the helper's refusal is shown on the page of a refused password
        r = self.get(p.port, o.url("/again"), basic("carol", WRONG))
        self.assertChallenged(r)
        self.assertIn(b"invalid user or password", r.body)
        # the helper saw each decoded name once per new password, in lower case
        self.assertEqual(sorted(self.helper_lines()), ["", "alice", "alice", "alice", "bob", "carol", "mallory"])

    def test_helper_answers_decide_by_their_first_word(self):
        o = self.origin()
        p = self.auth_proxy()
        for name, status, message in (("okay", 200, None),
                                      ("lower", 200, None),
                                      # an empty first word is no answer; the rest is its message
                                      ("spaced", 407, b"OK"),
                                      ("refused", 407, b"Your account is locked"),
                                      ("bare", 407, b"[not available]")):
            with self.subTest(name):
                r = self.get(p.port, o.url("/" + name), basic(name, ANSWERS[name][0]))
                self.assertEqual(r.status, status, r.body[:300])
                if status == 407:
                    self.assertChallenged(r)
                    reported = r.body.split(b"<STRONG>")[1].split(b"</STRONG>")[0]
                    self.assertEqual(reported, message)
        self.assertEqual(self.helper_lines(), list(ANSWERS))

    def test_a_kept_connection_does_not_carry_the_authentication(self):
        o = self.origin()
        p = self.auth_proxy("persistent_connection_after_error on\n")
        c = Client(p)
        try:
            for n, (auth, status) in enumerate(((basic("alice", USERS["alice"]), 200), (None, 407),
                                                (basic("alice", WRONG), 407), (basic("alice", USERS["alice"]), 200))):
                headers = [("Proxy-Authorization", auth)] if auth else []
                c.send(request_bytes("GET", o.url("/kc%d" % n), headers, keep=True))
                r = c.reply()
                self.assertEqual(r.status, status, "request %d" % n)
                self.assertEqual(r.body if status == 200 else b"", b"origin /kc%d\n" % n if status == 200 else b"")
        finally:
            c.close()
        self.assertEqual(self.native_users(p, 4), ["alice", "-", "alice", "alice"])

    def test_curl_with_and_without_proxy_user(self):
        o = self.origin()
        p = self.auth_proxy()
        for label, user, status in (("good", "alice:" + USERS["alice"], 200),
                                    ("none", None, 407),
                                    ("wrong", "bob:" + WRONG, 407)):
            with self.subTest(label):
                code, body = self.curl(p, o.url("/curl-" + label), user)
                self.assertEqual(code, status, body[:300])
                if status == 200:
                    self.assertEqual(body, b"origin /curl-good\n")

    def test_user_names_in_the_native_and_common_access_logs(self):
        o = self.origin()
        p = self.auth_proxy("logformat users %%ul %%un\naccess_log %s users\n" % os.path.join("{dir}", "users.log"))
        sent = [(basic("alice", USERS["alice"]), "alice", 200),
                (None, "-", 407),
                # a refused user is still named, so the log shows who failed
                (basic("bob", WRONG), "bob", 407),
                # a name with a blank is escaped: it would split the field
                (basic("two words", "Broken-secret-6Rf4"), "two%20words", 407)]
        for n, (auth, _, status) in enumerate(sent):
            self.assertEqual(self.get(p.port, o.url("/log%d" % n), auth).status, status)
        self.assertEqual(self.native_users(p, len(sent)), [u for _, u, _ in sent])
        common = self.common_lines(p, len(sent))
        for n, (line, (_, user, status)) in enumerate(zip(common, sent)):
            with self.subTest(line=line):
                fields = line.split(" ")
                # client, ident, authenticated user, [date], "request", status
                self.assertEqual(fields[0], "127.0.0.1")
                self.assertEqual(fields[1], "-")
                self.assertEqual(fields[2], user)
                self.assertIn('"GET %s HTTP/1.1" %d ' % (o.url("/log%d" % n), status), line)
        with open(p.path("users.log")) as f:
            self.assertEqual(f.read().splitlines(), ["%s %s" % (u, u) for _, u, _ in sent])


class Rules(AuthTestCase):
    def test_proxy_auth_regex_matches_the_user_name(self):
        o = self.origin()
        p = self.auth_proxy(rules="acl a_users proxy_auth_regex ^a\n"
                                  "acl c_users proxy_auth_regex -i ^C\n"
                                  "http_access allow a_users\nhttp_access allow c_users\n"
                                  "acl all src 0.0.0.0/0.0.0.0\nhttp_access deny all\n")
        for label, auth, status in (("alice matches ^a", basic("alice", USERS["alice"]), 200),
                                    ("carol matches -i ^C", basic("carol", USERS["carol"]), 200),
                                    ("bob matches neither", basic("bob", USERS["bob"]), 403),
                                    ("no credentials", None, 407),
                                    ("wrong password", basic("alice", WRONG), 407)):
            with self.subTest(label):
                r = self.get(p.port, o.url("/re"), auth)
                self.assertEqual(r.status, status, r.body[:300])
                if status == 407:
                    self.assertChallenged(r)
        self.assertEqual(sorted(self.native_users(p, 5)), ["-", "alice", "alice", "bob", "carol"])

    def test_proxy_auth_with_a_list_of_names(self):
        o = self.origin()
        p = self.auth_proxy(rules="acl named proxy_auth -i alice Carol\nhttp_access allow named\n")
        for label, auth, status in (("listed", basic("alice", USERS["alice"]), 200),
                                    # names are lower-cased, then compared without case (-i)
                                    ("listed in another case", basic("CAROL", USERS["carol"]), 200),
                                    # a good user not listed is asked again: the last rule was about users
                                    ("not listed", basic("bob", USERS["bob"]), 407),
                                    ("listed, wrong password", basic("alice", WRONG), 407)):
            with self.subTest(label):
                r = self.get(p.port, o.url("/named"), auth)
                self.assertEqual(r.status, status, r.body[:300])

    def test_accelerator_ports_ask_with_401_and_read_authorization(self):
        o = self.origin()
        accel, vhost = harness.free_port(), harness.free_port()
        # accelerated requests go to peers unless always_direct says otherwise
        p = self.auth_proxy("acl local src 127.0.0.1/255.255.255.255\nalways_direct allow local\n"
                            "http_port 127.0.0.1:%d defaultsite=127.0.0.1:%d\n"
                            "http_port 127.0.0.1:%d vhost vport\n" % (accel, o.port, vhost))
        site = "127.0.0.1:%d" % o.port
        good = basic("alice", USERS["alice"])
        cases = [
            ("accel, none", accel, None, None, 401),
            ("accel, Authorization", accel, "Authorization", good, 200),
            ("accel, Proxy-Authorization is not read", accel, "Proxy-Authorization", good, 401),
            ("accel, wrong password", accel, "Authorization", basic("alice", WRONG), 401),
            ("vhost, none", vhost, None, None, 401),
            ("vhost, Authorization", vhost, "Authorization", good, 200),
        ]
        for n, (label, port, header, auth, status) in enumerate(cases):
            with self.subTest(label):
                r = self.get(port, "/a%d" % n, auth, header=header or "Authorization", host=site)
                if status == 401:
                    self.assertChallenged(r, "WWW-Authenticate", 401)
                    self.assertIsNone(r.header("Proxy-Authenticate"))
                else:
                    self.assertEqual(r.status, 200, r.body[:300])
                    self.assertEqual(r.body, b"origin /a%d\n" % n)
        # and the proxy port reads Proxy-Authorization only
        r = self.get(p.port, o.url("/fwd"), good, header="Authorization")
        self.assertChallenged(r)


class CredentialLifetime(AuthTestCase):
    def test_one_helper_check_serves_many_requests(self):
        o = self.origin()
        p = self.auth_proxy()
        good = basic("alice", USERS["alice"])
        for n in range(4):
            self.assertEqual(self.get(p.port, o.url("/k%d" % n), good).status, 200)
        # on one kept connection too, with the name in another case
        c = Client(p)
        try:
            for n, name in enumerate(("alice", "ALICE", "Alice")):
                c.send(request_bytes("GET", o.url("/keep%d" % n),
                                     [("Proxy-Authorization", basic(name, USERS["alice"]))], keep=True))
                self.assertEqual(c.reply().status, 200)
        finally:
            c.close()
        self.assertEqual(self.helper_lines(), ["alice"])
        # another password is checked (and refused); the good one is then checked anew
        self.assertEqual(self.get(p.port, o.url("/w"), basic("alice", WRONG)).status, 407)
        self.assertEqual(self.get(p.port, o.url("/w2"), basic("alice", WRONG)).status, 407)
        self.assertEqual(self.get(p.port, o.url("/g"), good).status, 200)
        self.assertEqual(self.get(p.port, o.url("/g2"), good).status, 200)
        # a refusal is not kept: each refused request asked again
        self.assertEqual(self.helper_lines(), ["alice"] * 4)

    def test_credentials_are_checked_again_after_their_ttl(self):
        o = self.origin()
        p = self.auth_proxy(ttl=2)
        good = basic("bob", USERS["bob"])
        self.assertEqual(self.get(p.port, o.url("/t1"), good).status, 200)
        self.assertEqual(self.helper_lines(), ["bob"])
        time.sleep(3.2)
        self.assertEqual(self.get(p.port, o.url("/t2"), good).status, 200)
        self.assertEqual(self.helper_lines(), ["bob", "bob"])


    def test_the_user_cache_forgets_users_idle_beyond_authenticate_ttl(self):
        o = self.origin()
        p = self.auth_proxy("authenticate_ttl 1 second\nauthenticate_cache_garbage_interval 1 second\n")
        good = basic("carol", USERS["carol"])
        self.assertEqual(self.get(p.port, o.url("/u1"), good).status, 200)
        # the maintenance event frees the user: the next request starts anew
        p.wait_log("authenticateProxyUserCacheCleanup: Finished cleaning the user cache.", count=3)
        self.assertEqual(self.get(p.port, o.url("/u2"), good).status, 200)
        self.assertEqual(self.helper_lines(), ["carol", "carol"])
        self.assertEqual(self.get(p.port, o.url("/u3"), basic("carol", WRONG)).status, 407)


    def test_a_reconfigure_reads_the_new_settings_and_keeps_the_users(self):
        o = self.origin()
        p = self.auth_proxy()
        good = basic("alice", USERS["alice"])
        self.assertEqual(self.get(p.port, o.url("/1"), good).status, 200)
        with open(p.conf) as f:
            text = f.read()
        p.write_config(text.replace("auth_param basic realm %s\n" % REALM, "auth_param basic realm Second realm\n"))
        self.restart(p, signal.SIGHUP)
        self.assertEqual(self.get(p.port, o.url("/2")).header("Proxy-Authenticate"), 'Basic realm="Second realm"')
        self.assertEqual(self.get(p.port, o.url("/3"), good).status, 200)
        self.assertEqual(self.get(p.port, o.url("/4"), basic("bob", USERS["bob"])).status, 200)
        self.assertEqual(self.helper_lines(), ["alice", "bob"])


class SlowHelper(AuthTestCase):
    DELAY = 2

    def start_request(self, port, url, auth):
        """A request in a thread; the result list gets its Answer."""
        result = []
        t = threading.Thread(target=lambda: result.append(self.get(port, url, auth)), daemon=True)
        t.start()
        return t, result

    def finish(self, started):
        answers = []
        for t, result in started:
            t.join(60)
            self.assertEqual(len(result), 1, "a request got no answer")
            answers.append(result[0])
        return answers

    def test_concurrent_requests_of_a_user_share_one_check(self):
        o = self.origin()
        p = self.auth_proxy(delay=self.DELAY)
        good = basic("carol", USERS["carol"])
        first = self.start_request(p.port, o.url("/q0"), good)
        # the check runs (the helper logs before it waits): the others arrive during it
        self.assertTrue(wait_for(lambda: self.helper_lines(), 20))
        started = [first] + [self.start_request(p.port, o.url("/q%d" % n), good) for n in range(1, 5)]
        for n, r in enumerate(self.finish(started)):
            self.assertEqual((r.status, r.body), (200, b"origin /q%d\n" % n))
        self.assertEqual(self.helper_lines(), ["carol"])

    def test_another_password_during_a_check_is_not_admitted_by_its_answer(self):
        o = self.origin()
        good, wrong = basic("alice", USERS["alice"]), basic("alice", WRONG)
        # one helper: the second password's check waits behind the first's,
        # and the first answer comes while the second password is stored
        p = self.auth_proxy(delay=self.DELAY, children=1)
        for label, first, second, second_status in (("good first, then wrong", good, wrong, 407),
                                                    ("wrong first, then good", wrong, good, 200)):
            with self.subTest(label):
                before = len(self.helper_lines())
                a = self.start_request(p.port, o.url("/r1"), first)
                self.assertTrue(wait_for(lambda: len(self.helper_lines()) == before + 1, 20))
                b = self.start_request(p.port, o.url("/r2"), second)
                ra = self.finish([a])[0]
                # the first answer is in; while the second password's check
                # runs, a third request with that password waits for it
                self.assertTrue(wait_for(lambda: len(self.helper_lines()) == before + 2, 20))
                rc = self.get(p.port, o.url("/r3"), second)
                rb = self.finish([b])[0]
                self.assertEqual(rb.status, second_status, rb.body[:300])
                self.assertEqual(rc.status, second_status, rc.body[:300])
                if first == wrong:
                    self.assertEqual(ra.status, 407)
                # each password had its own check, the third request none
                self.assertEqual(len(self.helper_lines()), before + 2)
                # and afterwards each password gets its own answer
                self.assertEqual(self.get(p.port, o.url("/r4"), wrong).status, 407)
                self.assertEqual(self.get(p.port, o.url("/r5"), good).status, 200)

    def test_a_check_outlives_its_client_and_a_reconfigure(self):
        o = self.origin()
        p = self.auth_proxy(delay=self.DELAY)
        good = basic("alice", USERS["alice"])
        # the client goes while its check runs (a close reads like a half-close
        # here, so the request may still be carried out)
        c = Client(p)
        c.send(request_bytes("GET", o.url("/gone"), [("Proxy-Authorization", good)]))
        self.assertTrue(wait_for(lambda: self.helper_lines(), 20))
        c.close()
        # another request of the user waits for that same check
        self.assertEqual(self.get(p.port, o.url("/after-gone"), good).status, 200)
        self.assertEqual(self.helper_lines(), ["alice"])
        # a reconfigure or a log rotation while a check runs: the helpers
        # restart, and the waiting request is still answered (refused when a
        # reconfigure replaced its access list meanwhile)
        for sig, user, statuses in ((signal.SIGHUP, "bob", (200, 403)), (signal.SIGUSR1, "carol", (200,))):
            with self.subTest(signal=sig):
                before = len(self.helper_lines())
                t = self.start_request(p.port, o.url("/during"), basic(user, USERS[user]))
                self.assertTrue(wait_for(lambda: len(self.helper_lines()) > before, 20))
                self.restart(p, sig)
                self.assertIn(self.finish([t])[0].status, statuses)
                # the restarted helpers check as before; known users stay known
                self.assertEqual(self.get(p.port, o.url("/again"), basic(user, USERS[user])).status, 200)
                self.assertEqual(self.get(p.port, o.url("/alice"), good).status, 200)
                self.assertEqual(self.get(p.port, o.url("/wrong"), basic(user, WRONG)).status, 407)
                self.assertEqual(self.helper_lines()[before:], [user, user])

    def test_shutdown_while_a_check_runs(self):
        o = self.origin()
        p = self.auth_proxy(delay=self.DELAY)
        c = Client(p)
        c.send(request_bytes("GET", o.url("/stopping"), [("Proxy-Authorization", basic("bob", USERS["bob"]))]))
        self.assertTrue(wait_for(lambda: self.helper_lines(), 20))
        # the helpers' records and the running check are given back before the
        # process ends (the sanitizer build reports anything left over)
        self.assertEqual(p.stop(), 0, p.stderr()[-3000:])
        self.assertTrue(c.closed())
        c.close()
        self.assertEqual(o.requests("/stopping"), [])

    def test_active_requests_name_their_user(self):
        o = self.origin()
        p = self.auth_proxy(rules="acl mgr proto cache_object\nhttp_access allow mgr\n"
                                  "acl u proxy_auth REQUIRED\nhttp_access allow u\n")
        # admitted, then waiting for a slow origin
        slow = self.start_request(p.port, o.url("/slow?delay=3"), basic("alice", USERS["alice"]))
        p.wait_log("fwdStart: '%s'" % o.url("/slow?delay=3"))
        report = self.manager(p, "active_requests")
        block = [b for b in report.split("Connection: ") if "/slow?delay=3" in b]
        self.assertEqual(len(block), 1, report)
        self.assertIn("username alice\n", block[0] + "\n")
        self.assertNotIn(USERS["alice"], report)
        self.assertEqual(self.finish([slow])[0].status, 200)

    def test_basicauthenticator_report(self):
        o = self.origin()
        p = self.auth_proxy(delay=self.DELAY,
                            rules="acl mgr proto cache_object\nhttp_access allow mgr\n"
                                  "acl u proxy_auth REQUIRED\nhttp_access allow u\n")
        pending = self.start_request(p.port, o.url("/pending"), basic("bob", USERS["bob"]))
        self.assertTrue(wait_for(lambda: self.helper_lines(), 20))
        report = self.manager(p, "basicauthenticator")
        lines = report.splitlines()
        self.assertEqual(lines[0], "Basic Authenticator Statistics:", report)
        self.assertEqual(lines[1], "program: /usr/bin/python3")
        self.assertEqual(lines[2], "number running: 2 of 2")
        self.assertIn("requests sent: 1", lines)
        # the running check shows, but not its line: it holds the password
        self.assertEqual(sum(1 for l in lines if l.endswith("\t(hidden)")), 1, report)
        self.assertNotIn(USERS["bob"], report)
        self.assertNotIn("bob", report)
        self.assertEqual(self.finish([pending])[0].status, 200)
        after = self.manager(p, "basicauthenticator").splitlines()
        self.assertIn("replies received: 1", after)
        self.assertEqual(sum(1 for l in after if l.endswith("\t(none)")), 2, after)
        menu = self.manager(p, "menu").splitlines()
        self.assertTrue(any(l.split() == ["basicauthenticator", "Basic", "User", "Authenticator", "Stats", "public"]
                            for l in menu), menu)

    def manager(self, p, action):
        out = subprocess.run(["curl", "-q", "-s", "-S", "--max-time", "30", "--noproxy", "*",
                              "--request-target", "cache_object://localhost/" + action,
                              "http://127.0.0.1:%d/" % p.port],
                             capture_output=True, timeout=60)
        return out.stdout.decode("latin-1")


class Limits(AuthTestCase):
    def test_long_passwords_are_compared_whole(self):
        o = self.origin()
        p = self.auth_proxy()
        for label, user, password, status in (
                ("100 characters", "longpw", LONG_PASSWORD, 200),
                ("its first 63", "longpw", LONG_PASSWORD[:63], 407),
                ("another tail after 63", "longpw", LONG_PASSWORD[:63] + "X" * 37, 407),
                ("1023 escaped characters", "pct", PCT_PASSWORD, 200),
                ("a name of 1023 characters", "n" * 1023, USERS["n" * 1023], 200),
                ("characters escaped on the helper line", "escaped", USERS["escaped"], 200),
                ("the same without its last byte", "escaped", USERS["escaped"][:-1], 407)):
            with self.subTest(label):
                r = self.get(p.port, o.url("/long"), basic(user, password))
                self.assertEqual(r.status, status, r.body[:300])
        # the good one is still good once the others were tried
        self.assertEqual(self.get(p.port, o.url("/long"), basic("longpw", LONG_PASSWORD)).status, 200)

    def test_credentials_that_never_reach_the_helper(self):
        o = self.origin()
        p = self.auth_proxy()
        self.exposed.append("Over-long-secret")
        cases = [
            ("escaped password over 1023", basic("pct", PCT_PASSWORD + "%"), None),
            ("name over 1023", basic("n" * 1024, USERS["n" * 1023]), None),
            ("escaped name over 1023", basic("%" * 342, "Over-long-secret"), None),
            ("no colon", basic_raw(b"alice"), "alice"),
            ("empty password", basic("alice", ""), "alice"),
            ("line break in the credentials", basic_raw(b"alice:Broken-secret-6Rf4\r\nX: y"), None),
            ("not base64", "Basic !!!!", None),
            ("no credentials after the scheme", "Basic", None),
        ]
        for n, (label, auth, _) in enumerate(cases):
            with self.subTest(label):
                self.assertChallenged(self.get(p.port, o.url("/n%d" % n), auth))
        self.assertEqual(self.helper_lines(), [])
        # an unusable password still names its user in the log
        users = self.native_users(p, len(cases))
        for (label, _, user), logged in zip(cases, users):
            with self.subTest(log=label):
                if user is not None:
                    self.assertEqual(logged, user)
                else:
                    self.assertNotIn("Over-long", logged)
        empty = self.get(p.port, o.url("/empty"), basic("alice", ""))
        self.assertIn(b"Users MUST have a password.", empty.body)

    def test_blank_passwords_reach_the_helper_when_allowed(self):
        o = self.origin()
        p = self.auth_proxy("auth_param basic blankpassword on\n", users=dict(USERS, blank=""))
        self.assertEqual(self.get(p.port, o.url("/b"), basic("blank", "")).status, 200)
        self.assertEqual(self.get(p.port, o.url("/b2"), basic("alice", "")).status, 407)
        self.assertEqual(self.helper_lines(), ["blank", "alice"])


if __name__ == "__main__":
    harness.main()
