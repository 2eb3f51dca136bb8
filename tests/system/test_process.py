"""The process: command line, -k words, start-up, signals and shutdown."""

import os
import signal
import subprocess
import time

import harness
from harness import Proxy, ProxyTestCase, free_port, wait_for


class CommandLine(ProxyTestCase):
    def test_version_and_help(self):
        p = self.proxy()
        r = p.run("-v")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Tenvo Cache: Version "), r.stdout)
        self.assertIn("\nconfigure options: ", r.stdout)
        r = p.run("-h")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage: tenvo [-hvzCDFNRYX]", r.stderr)
        self.assertIn("-k reconfigure|rotate|shutdown|interrupt|kill|debug|check|parse", r.stderr)

    def test_bad_k_words_are_usage_errors(self):
        p = self.proxy()
        for word in ("reconfigurex", "", "bogus"):
            r = p.run("-k", word, "-f", p.conf)
            self.assertEqual(r.returncode, 1, word)
            self.assertIn("Usage:", r.stderr, word)

    def test_k_parse_counts_unrecognised_lines(self):
        p = self.proxy("no_such_directive 1\nAnother one\nVisible_hostname x\n")
        r = p.run("-k", "parse", "-f", p.conf)
        self.assertEqual(r.returncode, 3, r.stderr)
        p.write_config("visible_hostname x.test\nhttp_port 127.0.0.1:%d\nacl all src 0.0.0.0/0.0.0.0\n" % p.port)
        self.assertEqual(p.run("-k", "parse", "-f", p.conf).returncode, 0)
        # without "all" the default access lists cannot be read
        p.write_config("visible_hostname x.test\nhttp_port 127.0.0.1:%d\n" % p.port)
        r = p.run("-k", "parse", "-f", p.conf)
        self.assertEqual(r.returncode, 1)
        self.assertIn("http_access deny all", r.stderr)

    def test_k_parse_exit_status_is_capped(self):
        p = self.proxy("".join("unknown_%d x\n" % i for i in range(300)))
        r = p.run("-k", "parse", "-f", p.conf)
        self.assertEqual(r.returncode, 255)

    def test_k_without_running_copy(self):
        p = self.proxy()
        r = p.run("-k", "shutdown", "-f", p.conf)
        self.assertEqual(r.returncode, 1)
        self.assertIn("tenvo: ERROR: No running copy", r.stderr)

    def test_k_check_against_a_gone_process_fails(self):
        p = self.proxy()
        gone = subprocess.Popen(["true"])
        gone.wait()
        with open(p.pid_file, "w") as f:
            f.write("%d\n" % gone.pid)
        r = p.run("-k", "check", "-f", p.conf)
        self.assertEqual(r.returncode, 1)
        self.assertIn("tenvo: ERROR: Could not send signal 0 to process %d" % gone.pid, r.stderr)

    def test_bungled_line_exits_1(self):
        p = self.proxy("logfile_rotate many\n")
        r = p.run("-N", "-D", "-f", p.conf)
        self.assertEqual(r.returncode, 1)
        self.assertIn("FATAL: Bungled tenvo.conf line", r.stderr + p.log())


class Running(ProxyTestCase):
    def test_start_pid_file_check_and_shutdown(self):
        p = self.proxy("shutdown_lifetime 0 seconds\n").start()
        self.assertTrue(wait_for(lambda: os.path.exists(p.pid_file)))
        with open(p.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % p.process.pid)
        # the port answers (the connection is accepted and closed for now)
        s = p.connect()
        s.close()
        self.assertEqual(p.run("-k", "check", "-f", p.conf).returncode, 0)
        # a second copy refuses to start
        second = p.run("-N", "-D", "-f", p.conf)
        self.assertEqual(second.returncode, 1)
        self.assertIn("Tenvo is already running!  Process ID %d" % p.process.pid, second.stderr + p.log())
        r = p.run("-k", "shutdown", "-f", p.conf)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(p.wait_exit(10), 0)
        self.assertIn("Exiting normally.", p.log())
        self.assertFalse(os.path.exists(p.pid_file))

    def test_interrupt_has_no_grace_period(self):
        p = self.proxy("shutdown_lifetime 30 seconds\n").start()
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait_exit(10), 0)
        self.assertIn("Waiting 0 seconds for active connections to finish", p.log())

    def test_idle_shutdown_does_not_wait_for_the_grace_period(self):
        # nothing is left to wait for once the ports are closed
        p = self.proxy("shutdown_lifetime 30 seconds\n").start()
        start = time.monotonic()
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(10), 0)
        self.assertLess(time.monotonic() - start, 5)
        log = p.log()
        self.assertIn("Waiting 30 seconds for active connections to finish", log)
        self.assertLess(log.index("Closing HTTP connection"), log.index("Shutting down..."))

    def test_reconfigure_and_rotate(self):
        p = self.proxy("logfile_rotate 3\nshutdown_lifetime 0 seconds\n").start()
        p.signal(signal.SIGHUP)
        p.wait_log("Reconfiguring Tenvo Cache")
        p.wait_log("Ready to serve requests.", count=2)
        p.connect().close()
        p.signal(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: os.path.exists(p.cache_log + ".0")))
        with open(p.cache_log + ".0") as f:
            self.assertIn("Reconfiguring Tenvo Cache", f.read())
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait_exit(10), 0)
        self.assertIn("Exiting normally.", p.log())

    def test_port_in_use_is_fatal(self):
        import socket
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        try:
            p = self.proxy(expect_errors=["Cannot open HTTP Port"], base_config=False)
            p.write_config("visible_hostname t.test\nhttp_port 127.0.0.1:%d\ncache_log %s\npid_filename %s\n"
                           "dns_nameservers %s\n" % (port, p.cache_log, p.pid_file, harness.UNUSED_NAMESERVER)
                           + "\n".join(harness.store_lines(p.dir)) + "\n")
            p.start(wait=False)
            status = p.wait_exit(10)
            p.expect_death = True
            self.assertNotEqual(status, 0)
            self.assertIn("FATAL: Cannot open HTTP Port", p.log())
        finally:
            blocker.close()


if __name__ == "__main__":
    harness.main()
