"""Objects fetched from an nginx origin and served again from the store:
identical bodies from memory and from a ufs directory, and the access-log
tag of every step of a miss, a hit, a revalidation (304, 200 and a failing
origin), a conditional request, a cached 404 and a client reload."""

import email.utils
import http.client
import os
import socket
import time

from cache_fixture import CacheCase, fetch, main, swapped_out, tags
from harness import ProxyTestCase, recv_until_close, wait_for
from scripted_origin import ScriptedOrigin

KB = 1024


class Hits(CacheCase):
    def test_miss_then_hit_from_memory_and_from_disk(self):
        # memory: the null store keeps small objects in memory only;
        # disk: the objects are above maximum_object_size_in_memory
        for name, ufs, size, hit in (("memory", False, 1000, "TCP_MEM_HIT/200"),
                                     ("disk 16 KiB", True, 16 * KB, "TCP_HIT/200"),
                                     ("disk 64 KiB", True, 64 * KB, "TCP_HIT/200"),
                                     ("disk 5 MiB", True, 5 * KB * KB, "TCP_HIT/200")):
            with self.subTest(name):
                p = self.cache_proxy(ufs=ufs)
                path = "/fresh/%s.bin" % name.replace(" ", "-")
                data = self.origin.write(path, os.urandom(size))
                url = self.origin.url(path)
                first = fetch(p, url)
                self.assertEqual(first.status, 200, first.head)
                self.assertBody(first, data, "miss")
                self.assertIsNotNone(first.header("ETag"), first.head)
                self.assertEqual(tags(p, url, 1), ["TCP_MISS/200"])
                if ufs:
                    # the swap-out ends before the object is served from disk
                    wait_for(lambda: swapped_out(p, url), 20)
                second = fetch(p, url)
                self.assertBody(second, data, "hit")
                self.assertEqual(second.header("ETag"), first.header("ETag"))
                self.assertEqual(second.header("Last-Modified"), first.header("Last-Modified"))
                self.assertEqual(tags(p, url, 2), ["TCP_MISS/200", hit])
                self.assertEqual(self.origin.fetches(path), 1, "the hit reached the origin")
                p.stop()
                # an ended server transaction cancels only the events it has
                self.assertNotIn("event not found", p.log())

    def test_a_disk_hit_beside_a_stalled_one_on_the_same_object_gets_every_header(self):
        # the first reader takes the parsed head of the object read back for
        # it; a second reader coming while the first one stalls parses it again
        p = self.cache_proxy(ufs=True)
        path = "/fresh/shared.bin"
        data = self.origin.write(path, os.urandom(5 * KB * KB))
        url = self.origin.url(path)
        self.assertBody(fetch(p, url), data, "miss")
        wait_for(lambda: swapped_out(p, url), 20)
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", p.port))
        stalled.settimeout(20)
        stalled.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        first = stalled.recv(4096)
        self.assertTrue(first.startswith(b"HTTP/1.0 200"), first[:100])
        # the first reader is held mid-body; the second one reads the object whole
        second = fetch(p, url)
        self.assertBody(second, data, "the hit beside the stalled one")
        for name in ("Content-Type", "Content-Length", "ETag", "Last-Modified", "Cache-Control"):
            self.assertIsNotNone(second.header(name), "%s missing\n%s" % (name, second.head))
        rest = recv_until_close(stalled, first)
        stalled.close()
        head, _, body = rest.partition(b"\r\n\r\n")
        self.assertTrue(body == data, "the stalled hit's body differs")
        self.assertIn(b"Content-Type:", head)
        self.assertEqual(tags(p, url, 3), ["TCP_MISS/200", "TCP_HIT/200", "TCP_HIT/200"])
        self.assertEqual(self.origin.fetches(path), 1)

    def test_a_large_memory_hit_reaches_a_slow_reader_whole_and_keeps_its_connection(self):
        # the body spans many memory pages and leaves in several writes,
        # most of them cut short by a reader whose buffer is small
        p = self.cache_proxy("maximum_object_size_in_memory 2 MB\n")
        path = "/fresh/large.bin"
        data = self.origin.write(path, os.urandom(700 * KB + 123))
        url = self.origin.url(path)
        self.assertBody(fetch(p, url), data, "miss")
        conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=20)
        conn.connect()
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        first = conn.sock
        for i in range(2):
            conn.request("GET", url, headers={"Proxy-Connection": "keep-alive"})
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            body = b""
            while len(body) < len(data):
                chunk = r.read(8192)
                if not chunk:
                    break
                body += chunk
                if i == 0 and len(body) % (64 * KB) < 8192:
                    time.sleep(0.02)
            self.assertEqual(r.read(), b"")
            self.assertTrue(body == data, "hit %d: %d body bytes differ from the origin's %d"
                            % (i, len(body), len(data)))
            self.assertEqual(r.getheader("Proxy-Connection"), "keep-alive")
        self.assertIs(conn.sock, first, "the second hit went on the same connection")
        conn.close()
        self.assertEqual(tags(p, url, 3), ["TCP_MISS/200", "TCP_MEM_HIT/200", "TCP_MEM_HIT/200"])
        self.assertEqual(self.origin.fetches(path), 1)

    def test_the_tag_of_each_revalidation_answer(self):
        p = self.cache_proxy("negative_ttl 2 seconds\n")
        o = self.origin
        old = {}
        for name in ("not-modified", "modified", "failing"):
            old[name] = o.write("/short/%s.bin" % name, os.urandom(1000), mtime=time.time() - 3600)
        fresh = o.write("/fresh/ims.bin", os.urandom(1000), mtime=time.time() - 3600)
        reload = o.write("/fresh/reload.bin", os.urandom(1000))
        url = {name: o.url("/short/%s.bin" % name) for name in old}
        firsts = {}
        for name in old:
            firsts[name] = fetch(p, url[name])
            self.assertBody(firsts[name], old[name], name)
        ims = fetch(p, o.url("/fresh/ims.bin"))
        self.assertBody(ims, fresh)
        self.assertBody(fetch(p, o.url("/fresh/reload.bin")), reload)
        missing = o.url("/fresh/missing.bin")
        self.assertEqual(fetch(p, missing).status, 404)

        # hits while the objects are fresh
        r = fetch(p, o.url("/fresh/ims.bin"), b"If-Modified-Since: %s\r\n" % ims.header("Last-Modified").encode())
        self.assertEqual((r.status, r.body), (304, b""), r.head)
        self.assertEqual(fetch(p, missing).status, 404)
        r = fetch(p, o.url("/fresh/reload.bin"), b"Pragma: no-cache\r\n")
        self.assertBody(r, reload, "reload")
        self.assertEqual(o.fetches("/fresh/reload.bin"), 2, "a client reload goes to the origin")
        self.assertEqual(o.fetches("/fresh/ims.bin"), 1)
        self.assertEqual(o.fetches("/fresh/missing.bin"), 1, "the 404 was not cached")

        # the /short/ objects and the cached 404 go stale: the proxy counts
        # whole seconds, so a 404 cached late in one second is still fresh
        # 2.5 s later; a full second past its 2 s keeps the test off the edge
        time.sleep(3.1)
        new = o.write("/short/modified.bin", os.urandom(1000))
        o.set_down(True)
        r = fetch(p, url["failing"])
        o.set_down(False)
        self.assertEqual(r.status, 200, r.head)
        self.assertBody(r, old["failing"], "served after a 503")
        for field in ("Cache-Control", "Content-Type", "Expires", "ETag", "Last-Modified"):
            self.assertEqual(r.header(field), firsts["failing"].header(field), field)
        self.assertIsNone(r.header("X-Origin-Down"), "a header of the 503 reached the cached object")
        r = fetch(p, url["not-modified"])
        self.assertBody(r, old["not-modified"], "after a 304")
        r = fetch(p, url["modified"])
        self.assertBody(r, new, "after a new 200")
        self.assertEqual(fetch(p, missing).status, 404)
        self.assertEqual(o.fetches("/fresh/missing.bin"), 2, "the 404 outlived negative_ttl")
        # the 503 gave the object no new timestamp: still stale, revalidated again
        r = fetch(p, url["failing"])
        self.assertBody(r, old["failing"], "after the origin came back")
        revalidations = o.requests("/short/failing.bin")[1:]
        self.assertEqual([f[2] for f in revalidations], ["503", "304"])
        self.assertTrue(all(f[4].startswith('ims="%s"' % firsts["failing"].header("Last-Modified"))
                            for f in revalidations), revalidations)

        self.assertEqual(tags(p, url["not-modified"], 2), ["TCP_MISS/200", "TCP_REFRESH_HIT/200"])
        self.assertEqual(tags(p, url["modified"], 2), ["TCP_MISS/200", "TCP_REFRESH_MISS/200"])
        self.assertEqual(tags(p, url["failing"], 3),
                         ["TCP_MISS/200", "TCP_REF_FAIL_HIT/200", "TCP_REFRESH_HIT/200"])
        self.assertEqual(tags(p, o.url("/fresh/ims.bin"), 2), ["TCP_MISS/200", "TCP_IMS_HIT/304"])
        self.assertEqual(tags(p, o.url("/fresh/reload.bin"), 2), ["TCP_MISS/200", "TCP_CLIENT_REFRESH_MISS/200"])
        self.assertEqual(tags(p, missing, 3), ["TCP_MISS/404", "TCP_NEGATIVE_HIT/404", "TCP_MISS/404"])

    def test_a_conditional_request_the_object_does_not_meet_gets_the_body(self):
        p = self.cache_proxy()
        lm = time.time() - 86400
        data = self.origin.write("/fresh/cond.bin", os.urandom(1000), mtime=lm)
        url = self.origin.url("/fresh/cond.bin")
        self.assertBody(fetch(p, url), data)
        older = email.utils.formatdate(lm - 3600, usegmt=True).encode()
        r = fetch(p, url, b"If-Modified-Since: %s\r\n" % older)
        self.assertEqual(r.status, 200, r.head)
        self.assertBody(r, data, "modified since the client's date")
        self.assertEqual(self.origin.fetches("/fresh/cond.bin"), 1)


class KeptHitHeads(ProxyTestCase):
    """The head of a memory hit is built once and kept for the hits after it:
    each gets the same head and body, whether the head is short enough to
    travel in the record of the pages' write or longer."""

    def test_every_memory_hit_gets_the_same_head_and_body(self):
        origin = ScriptedOrigin()
        self.addCleanup(origin.stop)
        p = self.proxy().start()
        for name, pad in (("short head", 10), ("long head", 6000)):
            with self.subTest(name):
                path = "/%s" % name.replace(" ", "-")
                body = os.urandom(5000)
                origin.scripts[path] = (200, [("Cache-Control", "max-age=3600"), ("X-Pad", "p" * pad)], body, 0)
                answers = [fetch(p, origin.url(path)) for _ in range(4)]
                self.assertEqual(len(origin.requests(path)), 1, "the hits reached the origin")
                for r in answers:
                    self.assertEqual((r.status, r.body), (200, body), r.head)
                    self.assertEqual(r.header("X-Pad"), "p" * pad)

                def steady(r):
                    return [line for line in r.head.split("\r\n")
                            if not line.lower().startswith(("age:", "date:"))]
                hits = [steady(r) for r in answers[1:]]
                self.assertEqual(hits, [hits[0]] * 3)


class ReplyAccess(CacheCase):
    """http_reply_access over a miss and a disk hit of one object: the
    default list lets both go, a rule over the client turns both into a
    denial, and the cache log names the ACL that decided either way."""

    def test_reply_access_decides_a_miss_and_a_disk_hit(self):
        for name, rules, status, verdict in (
                ("default list", "", 200, "ALLOWED, because it matched 'all'"),
                ("allowed by a network", "acl local src 127.0.0.0/8\nhttp_reply_access allow local\n",
                 200, "ALLOWED, because it matched 'local'"),
                ("denied", "acl local src 127.0.0.0/8\nhttp_reply_access deny local\n",
                 403, "DENIED, because it matched 'local'")):
            with self.subTest(name):
                p = self.cache_proxy("debug_options ALL,1 33,2\n" + rules, ufs=True)
                path = "/fresh/reply-access-%s.bin" % name.replace(" ", "-")
                data = self.origin.write(path, os.urandom(16 * KB))
                url = self.origin.url(path)
                miss = fetch(p, url)
                self.assertEqual(miss.status, status, miss.head)
                if status == 200:
                    self.assertBody(miss, data, "miss")
                    wait_for(lambda: swapped_out(p, url), 20)
                hit = fetch(p, url)
                self.assertEqual(hit.status, status, hit.head)
                if status == 200:
                    self.assertBody(hit, data, "hit")
                    self.assertEqual(tags(p, url, 2), ["TCP_MISS/200", "TCP_HIT/200"])
                line = "The reply for GET %s is %s" % (url, verdict)
                wait_for(lambda: p.log().count(line) >= 2, 10)
                p.stop()


if __name__ == "__main__":
    main()
