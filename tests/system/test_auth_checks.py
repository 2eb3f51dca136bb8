"""Proxy authentication with the Basic scheme, the helper checks: one check
serves many requests, credentials checked again after their lifetime, users
forgotten by the user cache, one check for concurrent requests of a user,
another password arriving while a check runs, checks across a client that
leaves, a reconfigure, a log rotation and a shutdown, and the reports that
show the helpers and the active requests."""

import signal
import subprocess
import threading
import time

import harness
from auth_fixture import REALM, USERS, WRONG, AuthTestCase, basic
from forwarding import Client, request_bytes, wait_for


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
        # the maintenance event frees the user (a run or two after it expired):
        # the next request starts anew
        done = "authenticateProxyUserCacheCleanup: Finished cleaning the user cache."
        p.wait_log(done, count=p.log().count(done) + 3)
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


    def test_a_reconfigure_forgets_the_users_rule_results(self):
        o = self.origin()
        p = self.auth_proxy(rules="acl named proxy_auth alice\nhttp_access allow named\n")
        alice, bob = basic("alice", USERS["alice"]), basic("bob", USERS["bob"])
        self.assertEqual(self.get(p.port, o.url("/1"), alice).status, 200)
        self.assertEqual(self.get(p.port, o.url("/2"), bob).status, 407)
        with open(p.conf) as f:
            text = f.read()
        p.write_config(text.replace("acl named proxy_auth alice\n", "acl named proxy_auth bob\n"))
        self.restart(p, signal.SIGHUP)
        # the users are still known, but the list they matched is another one
        self.assertEqual(self.get(p.port, o.url("/3"), alice).status, 407)
        self.assertEqual(self.get(p.port, o.url("/4"), bob).status, 200)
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


if __name__ == "__main__":
    harness.main()
