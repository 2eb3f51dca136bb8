"""A fetch that two clients read at once, one of them slow: the server read
waits while the slow client lags, and goes on when that client resets its
connection, so the other client, waiting at the end of what has arrived,
gets the whole object instead of waiting for ever."""

import os
import socket
import time

from cache_fixture import CacheCase, main

SIZE = 8 * 1000 * 1000


class DeferredRead(CacheCase):
    def lagging_then_gone(self, p, path, data):
        """The slow client's request, then the other's; the other's reply."""
        self.origin.write(path, data)
        request = b"GET %s HTTP/1.0\r\n\r\n" % self.origin.url(path).encode()
        slow = socket.socket()
        self.addCleanup(slow.close)
        # a small window: the proxy's writes to it stop long before the object ends
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        slow.settimeout(30)
        slow.connect(("127.0.0.1", p.port))
        slow.sendall(request)
        slow.recv(100)
        with p.connect(timeout=30) as other:
            other.sendall(request)
            # long enough for the slow client to fall a read-ahead gap behind
            time.sleep(0.5)
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            slow.close()
            got = b""
            try:
                while True:
                    chunk = other.recv(1 << 20)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                self.fail("%s: the other client waited with %d bytes" % (path, len(got)))
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head[:200])
        self.assertTrue(body == data, "%s: %d bytes of %d, or other bytes" % (path, len(body), len(data)))

    def test_the_other_reader_gets_the_object(self):
        data = os.urandom(SIZE)
        for memory in ("16 MB", "8 KB"):
            with self.subTest(maximum_object_size_in_memory=memory):
                p = self.cache_proxy("maximum_object_size_in_memory %s\n" % memory, ufs=True)
                self.lagging_then_gone(p, "/fresh/in-memory-%s.bin" % memory.replace(" ", ""), data)
                self.assertEqual(p.stop(), 0, p.stderr()[-2000:])


if __name__ == "__main__":
    main()
