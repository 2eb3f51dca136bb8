"""A ufs cache directory with the real binary: "-z" builds its tree (and leaves an existing one as it is), and the
journal survives a stop: a clean one after the terminate signal, a dirty one
after kill -9."""

import os
import signal
import unittest

import harness
from harness import ProxyTestCase


class UfsDirectory(ProxyTestCase):

    def ufs_proxy(self):
        p = self.proxy()
        cache = p.path("cache")
        with open(p.conf, "a") as f:
            f.write("cache_dir ufs %s 10 4 4\n" % cache)
        return p, cache

    def test_z_builds_the_tree_and_a_second_run_reports_it(self):
        p, cache = self.ufs_proxy()
        r = p.run("-N", "-z", "-f", p.conf)
        self.assertEqual(r.returncode, 0, r.stderr)
        for l1 in ("00", "01", "02", "03"):
            for l2 in ("00", "01", "02", "03"):
                self.assertTrue(os.path.isdir(os.path.join(cache, l1, l2)), (l1, l2))
        # "-z" reports on the standard error
        self.assertIn("Creating Swap Directories", r.stderr + p.log())
        # a second run keeps what the tree holds
        kept = os.path.join(cache, "00", "00", "00000000")
        with open(kept, "w") as f:
            f.write("kept")
        r = p.run("-N", "-z", "-f", p.conf)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(kept) as f:
            self.assertEqual(f.read(), "kept")

    def test_the_journal_survives_clean_and_dirty_stops(self):
        p, cache = self.ufs_proxy()
        self.assertEqual(p.run("-N", "-z", "-f", p.conf).returncode, 0)
        p.start()
        p.wait_log("Rebuilding storage in %s (DIRTY)" % cache)
        p.wait_log("Completed Validation Procedure")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(20), 0)
        self.assertIn("storeDirWriteCleanLogs: Starting...", p.log())
        self.assertTrue(os.path.exists(os.path.join(cache, "swap.state.last-clean")))

        p.start()
        p.wait_log("Rebuilding storage in %s (CLEAN)" % cache)
        p.wait_log("Completed Validation Procedure", count=2)
        p.process.kill()
        p.wait_exit(20)
        p.expect_death = True

        p.start()
        p.wait_log("Rebuilding storage in %s (DIRTY)" % cache, count=2)
        p.wait_log("Done reading %s swaplog" % cache, count=2)
        p.expect_death = False


if __name__ == "__main__":
    unittest.main()
