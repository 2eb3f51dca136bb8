#!/usr/bin/env python3
"""Minutes of hostile traffic on both sides of the built tenvo: clients send
requests bent at random (bytes cut, doubled, replaced; framing headers,
NULs, bare CRs, huge numbers and long runs inserted; pipelined, trickled
or dropped half-way) to a forward port and an accelerator port, and an
origin answers each with a reply bent the same way, sent whole, in small
pieces, with a pause, cut short or reset.  At the end: whether the process
lived, its exit status, any assertion, FATAL or sanitizer line in the cache
log or on stderr, and the access log's results by kind.  A report, not a
test; it exits 1 when the process died or logged a fault.  With "tls"
a third of the accelerator's clients come over TLS to an https port,
some of them with a bent handshake or gone half-way.  With "rules"
the proxy also asks Basic credentials for some paths, drops and rewrites
forwarded headers, rewrites URLs through a helper and caps request and
reply bodies.  With "routes" clients of one object share its fetch
(collapsed forwarding), a range fetches the whole object, a fetch runs on
for clients that left, and a refresh pattern sets freshness.  With
"signals" the proxy is told every few seconds to read its configuration
again, to rotate its logs or to change its debug level, while the
traffic goes on.  Run it on the sanitizer build to see memory faults where they happen:

    TENVO_BINARY=build/sanitize/src/tenvo bench/hostile_mix.py [seconds] [seed] [clients] [rules,tls,routes,signals]
"""

import collections
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "helpers"))
import harness  # noqa: E402
from forwarding import LoopbackServer  # noqa: E402
from origin_server import make_test_cert  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 300.0
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else 1
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 16
VARIANTS = set(sys.argv[4].split(",")) if len(sys.argv) > 4 else set()
RULES = "rules" in VARIANTS
ROUTES = "routes" in VARIANTS
SIGNALS = "signals" in VARIANTS
TLS = "tls" in VARIANTS
HELPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "helpers")
# one generator per thread, each seeded from the run's seed
seeds = random.Random(SEED)
seed_lock = threading.Lock()


def generator():
    with seed_lock:
        return random.Random(seeds.random())


# what the origin answers, before it bends it: plain, chunked, read to the close,
# conditional, partial, varying, interim, large, with a 20 KB header
REPLIES = [
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: max-age=100\r\n\r\nhello",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: public, max-age=60\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\nbody to close",
    b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
    b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello",
    b"HTTP/1.1 200 OK\r\nVary: Accept-Encoding, User-Agent\r\nContent-Length: 3\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\nETag: \"abc\"\r\n\r\nabc",
    b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000,
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nX-Big: " + b"h" * 20000 + b"\r\nContent-Length: 1\r\n\r\nz",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    b"HTTP/1.1 200\r\nX-Folded: a\r\n b\r\nContent-Length: 2\r\nCache-Control: max-age=30\r\n\r\nhi",
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nVary: *\r\nContent-Length: 3\r\n\r\nxyz",
    b"HTTP/1.1 200 OK\r\nContent-Range: bytes 5-9/10\r\nAccept-Ranges: bytes\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\nLast-Modified: Sun, 01 Jan 2023 00:00:00 GMT\r\n\r\n0123456789",
    b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\nSet-Cookie: a=b\r\nCache-Control: no-cache=\"Set-Cookie\", s-maxage=5, must-revalidate\r\nAge: 3\r\nDate: Mon, 28 Dec 2026 00:00:00 GMT\r\n\r\nbody",
]
# few paths, so that hits, ranges and revalidations meet the misses
PATHS = [b"/a", b"/b?x=1", b"/c", b"/d;p", b"/%41", b"/e/../f", b"/e/rewrite", b"/e/redirect", b"/e/slow", b"/e/bad302", b"/e/echo", b"/big", b"/" + b"z" * 300]
# what clients ask, before it is bent; OP is the origin's port, {p} a path
REQS = [
    b"GET http://127.0.0.1:OP{p} HTTP/1.1\r\nHost: 127.0.0.1:OP\r\n\r\n",
    b"GET http://127.0.0.1:OP{p} HTTP/1.1\r\nRange: bytes=0-2,4-\r\nIf-None-Match: \"x\"\r\n\r\n",
    b"GET http://127.0.0.1:OP{p} HTTP/1.0\r\nPragma: no-cache\r\nIf-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n",
    b"HEAD http://127.0.0.1:OP{p} HTTP/1.1\r\nAccept-Encoding: gzip\r\nUser-Agent: u\r\n\r\n",
    b"POST http://127.0.0.1:OP{p} HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd",
    b"POST http://127.0.0.1:OP{p} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
    b"GET {p} HTTP/1.1\r\nHost: 127.0.0.1:OP\r\n\r\n",
    b"GET cache_object://127.0.0.1/info HTTP/1.0\r\n\r\n",
    b"GET cache_object://127.0.0.1/objects HTTP/1.0\r\n\r\n",
    b"CONNECT 127.0.0.1:OP HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n",
    b"TRACE http://127.0.0.1:OP/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n",
    b"GET http://127.0.0.1:OP{p} HTTP/1.1\r\nCache-Control: max-age=0, only-if-cached\r\nAuthorization: Basic YTpi\r\n\r\n",
    b"PURGE http://127.0.0.1:OP{p} HTTP/1.0\r\n\r\n",
    b"GET http://127.0.0.1:OP{p} HTTP/1.1\r\nRange: bytes=-3\r\nIf-Range: \"abc\"\r\nAccept-Encoding: gzip\r\n\r\n",
    b"GET http://127.0.0.1:OP{p} HTTP/1.1\r\nRange: bytes=1-1,2-2,3-3,0-\r\nConnection: keep-alive\r\n\r\n",
    b"PUT http://127.0.0.1:OP{p} HTTP/1.1\r\nContent-Length: 20000\r\nExpect: 100-continue\r\n\r\n" + b"p" * 3000,
    b"GET http://u:p@127.0.0.1:OP{p} HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nX-Forwarded-For: 1.2.3.4\r\nVia: 1.0 a\r\nMax-Forwards: 3\r\n\r\n",
    b"GET ftp://127.0.0.1:OP/pub/ HTTP/1.0\r\n\r\n",
    b"GET gopher://127.0.0.1:OP/1/ HTTP/1.0\r\n\r\n",
    b"GET http://[::1]:OP{p} HTTP/1.0\r\n\r\n",
    b"GET cache_object://127.0.0.1/filedescriptors HTTP/1.0\r\n\r\n",
    b"GET cache_object://127.0.0.1/vm_objects HTTP/1.0\r\n\r\n",
    b"GET cache_object://127.0.0.1/storedir HTTP/1.0\r\n\r\n",
    b"GET cache_object://127.0.0.1/http_headers HTTP/1.0\r\n\r\n",
]
# what a bend inserts
TOKENS = [b"\r\n", b"\n", b"\r", b"\0", b" ", b"\t", b":", b",", b";", b"=", b"\"", b"-", b"0", b"99999999999999999999", b"-1",
          b"Content-Length: 3\r\n", b"Transfer-Encoding: chunked\r\n", b"Connection: close\r\n", b"Range: bytes=5-1\r\n",
          b"%", b"%00", b"?", b"#", b"@", b"[::1]", b"\xff", b"HTTP/1.1", b"\r\n\r\n", b"ffffffffffffffff\r\n", b"x" * 5000]

# the "rules" variant: paths /c and /d need credentials (u:p), forwarded
# headers are dropped and replaced, /e... goes through the URL rewriter
RULE_LINES = """
auth_param basic program /usr/bin/python3 HELPERS/basic_auth_users.py PROXYDIR/users
auth_param basic children 2
auth_param basic realm hostile
acl u proxy_auth REQUIRED
acl guarded urlpath_regex ^/[cd]
acl rewritten urlpath_regex ^/e
acl all src 0.0.0.0/0.0.0.0
http_access deny guarded !u
http_access allow all
header_access Via deny all
header_access User-Agent deny all
header_access X-Forwarded-For deny all
header_replace User-Agent hostile-mix
url_rewrite_program /usr/bin/python3 HELPERS/url_rewriter.py PROXYDIR/rewriter.log
url_rewrite_children 2
url_rewrite_access allow rewritten
url_rewrite_access deny all
request_body_max_size 10 KB
reply_body_max_size 50000 allow all
"""
# the "routes" variant: several clients share one fetch; a range fetches the
# whole object; fetches run on for clients that left
ROUTE_LINES = """
collapsed_forwarding on
range_offset_limit -1
quick_abort_min -1 KB
refresh_pattern . 0 20% 60
"""
FAULT_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error", "assertion failed", "FATAL")


def mutate(rnd, data):
    b = bytearray(data)
    for _ in range(rnd.randint(0, 4)):
        op = rnd.randrange(6)
        pos = rnd.randint(0, len(b))
        if op == 0 and b:
            del b[pos:pos + rnd.randint(1, 8)]
        elif op == 1:
            b[pos:pos] = rnd.choice(TOKENS)
        elif op == 2 and b:
            b[min(pos, len(b) - 1)] = rnd.randrange(256)
        elif op == 3:
            b[pos:pos] = b[rnd.randint(0, len(b)):][:rnd.randint(0, 40)]
        elif op == 4 and pos < len(b):
            del b[pos:]
    return bytes(b)


class HostileOrigin(LoopbackServer):
    def __init__(self):
        super().__init__(backlog=128)
        self.start()

    def _serve(self, c):
        self._answer(c, generator())

    @staticmethod
    def _answer(c, rnd):
        try:
            c.settimeout(2)
            while c.recv(65536):
                r = mutate(rnd, rnd.choice(REPLIES)) if rnd.random() < 0.7 else rnd.choice(REPLIES)
                mode = rnd.randrange(8)
                if mode == 0:
                    for i in range(0, len(r), 7):
                        c.sendall(r[i:i + 7])
                elif mode == 1:
                    c.sendall(r[:len(r) // 2])
                    break
                elif mode == 2:
                    # a reset instead of a close
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    break
                elif mode == 3:
                    c.sendall(r[:len(r) // 3])
                    time.sleep(rnd.random() * 0.5)
                    c.sendall(r[len(r) // 3:])
                else:
                    c.sendall(r)
                if rnd.random() < 0.3:
                    break
        except OSError:
            pass
        finally:
            c.close()


TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS_CONTEXT.check_hostname = False
TLS_CONTEXT.verify_mode = ssl.CERT_NONE


def client_hello():
    """The first flight of a TLS handshake, for bending."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = TLS_CONTEXT.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_open(rnd, port):
    """A TLS connection to port; None when this one was a bent or dropped handshake."""
    s = socket.create_connection(("127.0.0.1", port), 2)
    s.settimeout(3)
    kind = rnd.randrange(4)
    try:
        if kind == 0:
            s.sendall(mutate(rnd, client_hello()))
            s.recv(65536)
            return None
        if kind == 1:
            hello = client_hello()
            s.sendall(hello[:rnd.randint(0, len(hello))])
            return None
        return TLS_CONTEXT.wrap_socket(s)
    except (OSError, ssl.SSLError):
        return None
    finally:
        if kind < 2:
            s.close()


def client(proxy_port, accel_port, tls_port, origin_port, stop):
    rnd = generator()
    op = str(origin_port).encode()
    while not stop.is_set():
        accel = rnd.random() < 0.3
        try:
            if accel and tls_port and rnd.random() < 0.33:
                s = tls_open(rnd, tls_port)
                if s is None:
                    continue
            else:
                s = socket.create_connection(("127.0.0.1", accel_port if accel else proxy_port), 2)
        except OSError:
            time.sleep(0.1)
            continue
        try:
            s.settimeout(3)
            data = b""
            for _ in range(rnd.randint(1, 3)):
                q = rnd.choice(REQS).replace(b"OP", op).replace(b"{p}", rnd.choice(PATHS))
                if accel:
                    q = q.replace(b"http://127.0.0.1:" + op, b"", 1)
                data += mutate(rnd, q) if rnd.random() < 0.6 else q
            if rnd.random() < 0.5:
                s.sendall(data)
            else:
                for i in range(0, len(data), 5):
                    s.sendall(data[i:i + 5])
            if rnd.random() < 0.2:
                continue
            while s.recv(65536):
                if rnd.random() < 0.05:
                    break
        except OSError:
            pass
        finally:
            s.close()


def main():
    if not harness.BINARY:
        sys.exit("set TENVO_BINARY to the built tenvo")
    os.environ.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=0")
    os.environ.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    origin = HostileOrigin()
    accel_port = harness.free_port()
    tls_port = harness.free_port() if TLS else 0
    tls_line = ""
    if TLS:
        cert, key = make_test_cert(tempfile.mkdtemp(prefix="hostile-mix-"))
        tls_line = "https_port 127.0.0.1:%d cert=%s key=%s defaultsite=127.0.0.1:%d vhost\n" % (
            tls_port, cert, key, origin.port)
    p = harness.Proxy(tls_line + "http_port 127.0.0.1:%d defaultsite=127.0.0.1:%d vhost\n"
                      "cache_dir ufs PROXYDIR/cache 50 4 4\ncache_mem 2 MB\nmaximum_object_size 200 KB\n"
                      "request_timeout 5 seconds\nread_timeout 5 seconds\nconnect_timeout 3 seconds\n"
                      "acl manager proto cache_object\ncache_access_log PROXYDIR/access.log\nshutdown_lifetime 1 second\n"
                      % (accel_port, origin.port)
                      + (RULE_LINES.replace("HELPERS", os.path.normpath(HELPERS)) if RULES else "")
                      + (ROUTE_LINES if ROUTES else ""))
    if RULES:
        with open(os.path.join(p.dir, "users"), "w") as f:
            f.write("u:p\n")
    with open(p.conf) as f:
        p.write_config(f.read().replace("PROXYDIR", p.dir))
    r = p.run("-N", "-z", "-f", p.conf)
    if r.returncode != 0:
        sys.exit("tenvo -z failed:\n" + r.stderr + p.log())
    p.start()
    stop = threading.Event()
    threads = [threading.Thread(target=client, args=(p.port, accel_port, tls_port, origin.port, stop), daemon=True)
               for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    started = time.monotonic()
    signals = collections.Counter()
    rnd = generator()
    while time.monotonic() - started < SECONDS and p.process.poll() is None:
        time.sleep(1)
        if SIGNALS and rnd.random() < 0.3:
            # mostly reconfigures: they rebuild what requests in flight hold
            sig = rnd.choice((signal.SIGHUP, signal.SIGHUP, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2))
            p.process.send_signal(sig)
            signals[sig.name] += 1
    stop.set()
    ran = time.monotonic() - started
    lived = p.process.poll() is None
    if lived:
        p.process.send_signal(signal.SIGTERM)
        try:
            p.process.wait(30)
        except subprocess.TimeoutExpired:
            p.process.kill()
            p.process.wait()
    with open(p.cache_log, errors="replace") as f:
        text = f.read()
    text += p.stderr()
    faults = [line for line in text.splitlines() if any(m in line for m in FAULT_MARKS)]
    results = collections.Counter()
    # with "signals" the log was rotated into access.log.0, .1 ...
    for name in sorted(n for n in os.listdir(p.dir) if n.startswith("access.log")):
        with open(os.path.join(p.dir, name), errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 3:
                    results[fields[3]] += 1
    print("ran %.0f s, seed %d, %d clients: %s, exit status %s" %
          (ran, SEED, CLIENTS, "lived" if lived else "DIED", p.process.returncode))
    if SIGNALS:
        print("signals: " + ", ".join("%s %d" % kv for kv in sorted(signals.items())))
    print("results: " + ", ".join("%s %d" % kv for kv in results.most_common(12)))
    print("fault lines: %d" % len(faults))
    for line in faults[:20]:
        print("  " + line)
    print("directory: " + p.dir)
    sys.exit(0 if lived and not faults else 1)


if __name__ == "__main__":
    main()
