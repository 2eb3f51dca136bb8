"""The URL rewriter pool across start-up, reconfigure, rotation and shutdown."""

import os
import signal

import harness
from harness import ProxyTestCase, wait_for

REWRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers", "url_rewriter.py")


def rewriter_children(parent, marker):
    """Pids of the processes of parent whose command line holds marker."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == parent and marker.encode() in cmdline:
            pids.append(int(name))
    return sorted(pids)


class UrlRewriterPool(ProxyTestCase):
    def test_children_follow_reconfigure_rotate_and_shutdown(self):
        p = self.proxy()
        lines = p.path("rewriter-lines")
        with open(p.conf) as f:
            base = f.read()
        p.write_config(base + "url_rewrite_program /usr/bin/python3 %s %s\n" % (REWRITER, lines) +
                       "url_rewrite_children 2\nshutdown_lifetime 0 seconds\nlogfile_rotate 0\n")
        p.start()
        pid = p.process.pid
        p.wait_log("helperOpenServers: Starting 2 'python3' processes")
        first = rewriter_children(pid, lines)
        self.assertEqual(len(first), 2)

        # Reconfigure: the old children are told to exit, two new ones start.
        p.signal(signal.SIGHUP)
        p.wait_log("Ready to serve requests.", count=2)
        p.wait_log("helperOpenServers: Starting 2 'python3' processes", count=2)
        self.assertTrue(wait_for(lambda: len(rewriter_children(pid, lines)) == 2
                                 and not set(rewriter_children(pid, lines)) & set(first)))
        second = rewriter_children(pid, lines)

        # Rotation restarts them the same way.
        p.signal(signal.SIGUSR1)
        p.wait_log("helperOpenServers: Starting 2 'python3' processes", count=3)
        self.assertTrue(wait_for(lambda: len(rewriter_children(pid, lines)) == 2
                                 and not set(rewriter_children(pid, lines)) & set(second)))

        p.signal(signal.SIGINT)
        self.assertEqual(p.wait_exit(15), 0, p.log()[-4000:] + p.stderr()[-4000:])
        log = p.log()
        self.assertIn("Exiting normally.", log)
        # Children that were told to exit are not reported as lost.
        self.assertNotIn("url_rewriter #", log)
        self.assertNotIn("Too few url_rewriter processes", log)


if __name__ == "__main__":
    harness.main()
