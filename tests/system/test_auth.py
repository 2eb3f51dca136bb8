"""Proxy authentication with the Basic scheme, what the client sees: 407
challenges with the realm on the proxy port and 401 on accelerator ports,
good and refused credentials through curl and http.client, helper answers,
the user name in the access logs, "proxy_auth" lists and
"proxy_auth_regex", long passwords and credentials too long for a helper
line."""

import os

import harness
from auth_fixture import ANSWERS, LONG_PASSWORD, PCT_PASSWORD, USERS, WRONG, AuthTestCase, basic, basic_raw
from forwarding import Client, request_bytes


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
                if status == 200:
                    self.assertEqual(r.body, b"origin /kc%d\n" % n)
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
            # a NUL would end the password at the good one before it
            ("NUL in the password", basic_raw(b"alice:" + USERS["alice"].encode() + b"\0tail"), None),
            ("not base64", "Basic !!!!", None),
            ("no credentials after the scheme", "Basic", None),
        ]
        for n, (label, auth, _) in enumerate(cases):
            with self.subTest(label):
                self.assertChallenged(self.get(p.port, o.url("/n%d" % n), auth))
        self.assertEqual(self.helper_lines(), [])
        # an unusable password still names its user in the log; refused
        # credentials name nobody
        users = self.native_users(p, len(cases))
        for (label, _, user), logged in zip(cases, users):
            with self.subTest(log=label):
                self.assertEqual(logged, user or "-")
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
