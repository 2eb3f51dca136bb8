"""Crash and restart on a ufs directory: kill -9 while clients fetch a mix
of hits and misses, again while the next start rebuilds its index, and
every object served afterwards is the origin's, byte for byte.  The same
load on a cache directory whose disk fills up: writes fail, the proxy goes
on serving the right bodies, and after a restart it still does."""

import os
import signal
import subprocess
import threading
import time
import unittest

from cache_fixture import CacheCase, fetch, main, swapped_out
from harness import wait_for

# sizes around the store's 4 KiB pages and the swap-out buffers, and large ones
SIZES = (1, 700, 4095, 4096, 4097, 12000, 65536, 100001, 250000, 700000, 1500000)


class Load:
    """Client threads fetching urls in turn until stopped; a body that came
    whole (its Content-Length) but differs from the origin's is recorded."""

    def __init__(self, p, objects, threads=8):
        self.p, self.objects = p, objects
        self.urls = sorted(objects)
        self.stop = threading.Event()
        self.wrong = []
        self.answered = 0
        self.threads = [threading.Thread(target=self.run, args=(k,)) for k in range(threads)]
        for t in self.threads:
            t.start()

    def run(self, offset):
        i = offset
        while not self.stop.is_set():
            url = self.urls[i % len(self.urls)]
            i += 5
            try:
                r = fetch(self.p, url, timeout=10)
            except (OSError, AssertionError):
                # a connection cut by the crash, or a body cut short
                continue
            self.answered += 1
            if r.status == 200 and r.body != self.objects[url]:
                self.wrong.append(url)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


class CrashRestart(CacheCase):
    def objects(self, count, prefix):
        out = {}
        for i in range(count):
            path = "/fresh/%s%03d.bin" % (prefix, i)
            out[self.origin.url(path)] = self.origin.write(path, os.urandom(SIZES[i % len(SIZES)]))
        return out

    def assertAllServedRight(self, p, objects, rounds=2):
        """Every object fetched rounds times (a miss, then a hit or another
        miss): each reply is a 200 with the origin's bytes."""
        for n in range(rounds):
            for url, data in sorted(objects.items()):
                r = fetch(p, url)
                self.assertEqual(r.status, 200, "%s (round %d)\n%s" % (url, n, r.head))
                self.assertBody(r, data, "%s (round %d)" % (url, n))

    def restart(self, p):
        """Starts p again on the same directory; the log keeps the earlier
        starts' lines, so the wait counts them."""
        starts = p.log().count("Ready to serve requests.")
        p.start(wait=False)
        p.wait_log("Ready to serve requests.", count=starts + 1)

    def validated(self, p):
        """Waits for the end of the rebuild of the latest start."""
        p.wait_log("Completed Validation Procedure", count=p.log().count("Ready to serve requests."))

    def assertStopsCleanly(self, p):
        p.expect_death = False
        self.assertEqual(p.stop(), 0, p.stderr()[-3000:])

    def crash_under_load(self, p, objects, seconds):
        load = Load(p, objects)
        time.sleep(seconds)
        p.process.kill()
        p.wait_exit(20)
        load.end()
        self.assertEqual(load.wrong, [], "wrong bodies served before the crash")
        return load

    def test_kill_under_load_and_during_the_rebuild_loses_nothing_served(self):
        p = self.cache_proxy(ufs=True)
        p.expect_death = True
        objects = self.objects(66, "m")
        urls = sorted(objects)
        # a third on disk before the load: the load mixes hits and misses
        for url in urls[::3]:
            self.assertBody(fetch(p, url), objects[url], url)
        wait_for(lambda: all(swapped_out(p, u) for u in urls[::3]), 30)
        load = self.crash_under_load(p, objects, 2.0)
        self.assertGreater(load.answered, 0, "no request was answered under load")

        # killed again while the next start reads its journal and clients fetch
        self.restart(p)
        load = self.crash_under_load(p, objects, 0.5)

        self.restart(p)
        self.validated(p)
        before = {url: self.origin.fetches(url[url.index("/", 7):]) for url in urls}
        self.assertAllServedRight(p, objects)
        kept = [u for u in urls if self.origin.fetches(u[u.index("/", 7):]) == before[u]]
        self.assertTrue(kept, "two crashes lost every object, even those on disk before the load")
        self.assertStopsCleanly(p)

    def test_kill_while_the_index_is_rewritten(self):
        p = self.cache_proxy(ufs=True)
        p.expect_death = True
        objects = {}
        for i in range(1500):
            path = "/fresh/r%04d.bin" % i
            objects[self.origin.url(path)] = self.origin.write(path, os.urandom(100 + (i * 37) % 3000))
        load = Load(p, objects)
        self.assertTrue(wait_for(lambda: load.answered >= 3 * len(objects), 120), "the load was too slow")
        load.end()
        self.assertEqual(load.wrong, [])
        # the rotation rewrites the index from the table; killed at once, or
        # a little later, the next start finds it half written or whole
        for delay in (0.0, 0.002, 0.02):
            with self.subTest(delay=delay):
                p.signal(signal.SIGUSR1)
                time.sleep(delay)
                p.process.kill()
                p.wait_exit(20)
                self.restart(p)
                self.validated(p)
                self.assertAllServedRight(p, objects, rounds=1)
        self.assertStopsCleanly(p)

    def test_damaged_files_after_a_crash_are_misses_never_wrong_bodies(self):
        p = self.cache_proxy(ufs=True)
        p.expect_death = True
        objects = self.objects(44, "d")
        urls = sorted(objects)
        for url in urls:
            self.assertBody(fetch(p, url), objects[url], url)
        self.assertTrue(wait_for(lambda: all(swapped_out(p, u) for u in urls), 30), "not all swapped out")
        p.process.kill()
        p.wait_exit(20)

        cache = p.path("cache")
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(cache) for f in names
                       if f not in ("swap.state", "swap.state.last-clean") and not f.startswith("swap.state"))
        self.assertGreaterEqual(len(files), len(urls))
        # each way a file can come back from a crash or a bad disk, on its own files
        damage = {
            "cut to half": lambda data: data[:len(data) // 2],
            "cut to a few bytes": lambda data: data[:5],
            "empty": lambda data: b"",
            "header overwritten": lambda data: os.urandom(min(len(data), 64)) + data[64:],
            "longer": lambda data: data + os.urandom(3000),
            "gone": None,
        }
        for n, (name, change) in enumerate(damage.items()):
            for path in files[n::len(damage) * 2]:
                if change is None:
                    os.unlink(path)
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                with open(path, "wb") as f:
                    f.write(change(data))
        # the journal ends in the middle of a record, with garbage after it
        journal = os.path.join(cache, "swap.state")
        size = os.path.getsize(journal)
        with open(journal, "r+b") as f:
            f.truncate(size - 7)
            f.seek(0, 2)
            f.write(os.urandom(41))

        self.restart(p)
        self.validated(p)
        self.assertAllServedRight(p, objects)
        self.assertStopsCleanly(p)

    def test_a_full_disk_fails_writes_but_not_replies(self):
        mount = os.path.join(self.tmpdir(), "small")
        os.makedirs(mount)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest("cannot mount a small tmpfs here (%s): the full-disk case is not run"
                                    % (r.stderr.strip() or "status %d" % r.returncode))
        self.addCleanup(subprocess.run, ["umount", "-l", mount], capture_output=True)

        # the directory's own size is far above what the disk holds
        p = self.cache_proxy("cache_dir ufs %s/cache 100 4 8\n" % mount, start=False)
        r = p.run("-N", "-z", "-f", p.conf)
        self.assertEqual(r.returncode, 0, r.stderr + p.log())
        p.start()
        p.wait_log("Completed Validation Procedure")
        objects = self.objects(33, "f")
        self.assertGreater(sum(len(d) for d in objects.values()), 3 * 2 * 1024 * 1024)

        load = Load(p, objects)
        try:
            self.assertAllServedRight(p, objects)
        finally:
            load.end()
        self.assertEqual(load.wrong, [], "wrong bodies under load on a full disk")
        self.assertGreater(load.answered, 0)
        self.assertIsNone(p.process.poll(), "the proxy died on a full disk\n" + p.log()[-3000:])
        # the store shrinks the directory to what the disk holds, so the
        # disk need not stay full: it did fill once
        self.assertIn("No space left on device", p.log(), "no write failed")

        # a crash, and a start on a disk without a byte free
        p.expect_death = True
        p.process.kill()
        p.wait_exit(20)
        with open(os.path.join(mount, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        self.assertLess(os.statvfs(mount).f_bavail, 1)
        self.restart(p)
        self.validated(p)
        self.assertAllServedRight(p, objects)
        self.assertIn("journal write on FD", p.log())

        # a clean stop writes its index on the full disk, and the next start reads it
        p.expect_death = False
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(30), 0, p.log()[-3000:])
        self.restart(p)
        self.validated(p)
        self.assertAllServedRight(p, objects)
        self.assertStopsCleanly(p)

    def tmpdir(self):
        import shutil
        import tempfile
        d = tempfile.mkdtemp(prefix="tenvo-crash-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


if __name__ == "__main__":
    main()
