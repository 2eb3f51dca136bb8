"""The MIME table and icons as the server loads them at start and on reconfigure."""

import os
import signal

import harness
from harness import ProxyTestCase

SHARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share")


class Icons(ProxyTestCase):
    def icon_files(self):
        return sorted(f for f in os.listdir(os.path.join(SHARE, "icons")) if not f.startswith("."))

    def start(self, table, icons):
        p = self.proxy("debug_options ALL,1 25,3\nmime_table %s\nicon_directory %s\n" % (table, icons))
        p.start()
        return p

    def test_every_icon_is_stored_once_and_kept_over_a_reconfigure(self):
        p = self.start(os.path.join(SHARE, "mime.conf"), os.path.join(SHARE, "icons"))
        log = p.log()
        files = self.icon_files()
        self.assertGreaterEqual(len(files), 10)
        for name in files:
            line = "Loaded icon internal://tenvo-test.localhost/tenvo-internal-static/icons/%s\n" % name
            self.assertEqual(log.count(line), 1, name)
        self.assertEqual(log.count("Loaded icon "), len(files))
        self.assertEqual(log.count("Loaded Icons."), 1)
        self.assertNotIn("mimeInit:", log)
        self.assertNotIn("mimeLoadIconFile:", log)

        p.signal(signal.SIGHUP)
        p.wait_log("Ready to serve requests.", count=2)
        log = p.log()
        self.assertEqual(log.count("Loaded Icons."), 2)
        self.assertEqual(log.count("Loaded icon "), len(files))

    def test_build_tree_holds_the_table_and_icons(self):
        # beside the binary's build directory, as the build copies them
        build = os.path.dirname(os.path.dirname(os.path.abspath(harness.BINARY)))
        table = os.path.join(build, "etc", "mime.conf")
        icons = os.path.join(build, "share", "icons")
        with open(table) as built, open(os.path.join(SHARE, "mime.conf")) as source:
            self.assertEqual(built.read(), source.read())
        self.assertEqual(sorted(os.listdir(icons)), self.icon_files())
        p = self.start(table, icons)
        self.assertEqual(p.log().count("Loaded icon "), len(self.icon_files()))

    def test_missing_table_or_icon_directory_stops_the_start(self):
        # a missing file is fatal when starting; "-k parse" only warns
        for label, table, icons in (
                ("MIME Config Table", os.path.join(SHARE, "no-such-mime.conf"), os.path.join(SHARE, "icons")),
                ("Icon Directory", os.path.join(SHARE, "mime.conf"), os.path.join(SHARE, "no-such-icons"))):
            with self.subTest(label):
                missing = table if label.startswith("MIME") else icons
                p = self.proxy("mime_table %s\nicon_directory %s\n" % (table, icons),
                               expect_errors=[label])
                p.start(wait=False)
                p.expect_death = True   # fatal ends the process with an abort
                self.assertEqual(p.wait_exit(), -signal.SIGABRT)
                self.assertIn("FATAL: %s %s: (2) No such file or directory" % (label, missing), p.stderr())
                r = p.run("-k", "parse", "-f", p.conf)
                self.assertEqual(r.returncode, 0)
                self.assertIn("WARNING: %s %s: (2) No such file or directory" % (label, missing), r.stderr)

if __name__ == "__main__":
    harness.main()
