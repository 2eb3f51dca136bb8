"""The built-in DNS client as the running process sets it up: its socket,
its name servers from the configuration, and the same again on reconfigure."""

import signal

import harness
from harness import ProxyTestCase


class NameServers(ProxyTestCase):
    def test_servers_from_the_configuration(self):
        # the harness names 127.0.0.254 first; these come behind it
        p = self.proxy("dns_nameservers 127.0.0.31 0.0.0.0 ns.example.test\n")
        p.start()
        log = p.log()
        self.assertRegex(log, r"DNS Socket created at 127\.0\.0\.1, port \d+, FD \d+\n|"
                              r"DNS Socket created at 0\.0\.0\.0, port \d+, FD \d+\n")
        for line in ("Adding nameserver 127.0.0.254 from tenvo.conf\n",
                     "Adding nameserver 127.0.0.31 from tenvo.conf\n",
                     "Adding nameserver 0.0.0.0 from tenvo.conf\n",
                     "WARNING: Tenvo does not accept 0.0.0.0 in DNS server specifications.\n",
                     "Will be using 127.0.0.1 instead, assuming you meant that DNS is running on the same machine\n",
                     "WARNING: rejecting 'ns.example.test' as a name server, because it is not a numeric IP address\n"):
            self.assertIn(line, log)
        # configured servers: the machine's resolver file is never read
        self.assertNotIn("resolv.conf", log)
        self.assertNotIn("Could not find any nameservers", log)

    def test_reconfigure_opens_a_new_socket_with_the_new_list(self):
        p = self.proxy()
        p.start()
        with open(p.conf) as f:
            p.write_config(f.read() + "dns_nameservers 127.0.0.32\n")
        p.signal(signal.SIGHUP)
        p.wait_log("Adding nameserver 127.0.0.32 from tenvo.conf\n")
        p.wait_log("DNS Socket created at ", count=2)
        self.assertEqual(p.log().count("Adding nameserver 127.0.0.254 from tenvo.conf\n"), 2)


if __name__ == "__main__":
    harness.main()
