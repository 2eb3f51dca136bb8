#!/usr/bin/env python3
"""Requests parsed and answered with an error page per second.

Starts the built tenvo on loopback (through the system tests' harness) and
nginx answering every request with a fixed "return 403", each pinned to a
core of its own, and drives both with the same load: client processes on
other cores, each on one keep-alive connection sending a request and
reading its whole reply in a loop.  tenvo parses every request and answers
it with its "cannot forward" page (there is no forwarding yet).  One run,
one table; a report, not a test.

nginx comes from Debian's nginx-light package, installed here when it is
missing (and only by this script).

    TENVO_BINARY=build/release/src/tenvo bench/client_requests_rate.py [seconds] [clients]
"""

import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402

SERVER_CORES = (2, 3)


def ensure_nginx():
    path = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if path:
        return path
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    # the package starts a server on port 80 of its own: only ours runs
    subprocess.run(["service", "nginx", "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("nginx") or "/usr/sbin/nginx"


def start_nginx(binary, directory, port, core, location="location / { return 403; }", http_extra=""):
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    keepalive_requests 100000000;
    %(http_extra)s
    server {
        listen 127.0.0.1:%(port)d;
        %(location)s
    }
}
""" % {"d": directory, "port": port, "location": location, "http_extra": http_extra})
    proc = subprocess.Popen(["taskset", "-c", str(core), binary, "-c", conf, "-p", directory],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    harness.wait_for(lambda: _listening(port), timeout=10)
    return proc


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def read_reply(sock, buf):
    """Reads one reply with a Content-Length body; returns the bytes left over."""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            break
        data = sock.recv(65536)
        if not data:
            raise EOFError
        buf += data
    head = buf[:end].lower()
    length = 0
    i = head.find(b"\r\ncontent-length:")
    if i >= 0:
        j = head.find(b"\r\n", i + 2)
        length = int(head[i + 17:j if j >= 0 else len(head)])
    total = end + 4 + length
    while len(buf) < total:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        buf += data
    return buf[total:]


def client(port, request, seconds, core, out):
    os.sched_setaffinity(0, {core})
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    done = 0
    buf = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for _ in range(50):
            sock.sendall(request)
            buf = read_reply(sock, buf)
        done += 50
    sock.close()
    out.put(done)


def drive(port, request, seconds, clients, cores):
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, request, seconds, cores[i % len(cores)], out))
             for i in range(clients)]
    start = time.monotonic()
    for p in procs:
        p.start()
    total = sum(out.get() for _ in procs)
    for p in procs:
        p.join()
    return total, time.monotonic() - start


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    if not harness.BINARY:
        harness.BINARY = os.path.abspath("build/release/src/tenvo")
    available = sorted(os.sched_getaffinity(0))
    client_cores = [c for c in available if c not in SERVER_CORES] or available
    nginx = ensure_nginx()
    rows = []

    p = harness.Proxy("persistent_connection_after_error on\ndebug_options ALL,1\n")
    p.start()
    subprocess.run(["taskset", "-p", "-c", str(SERVER_CORES[0]), str(p.process.pid)],
                   stdout=subprocess.DEVNULL, check=True)
    try:
        request = (b"GET http://origin.example/index.html HTTP/1.1\r\nHost: origin.example\r\n"
                   b"User-Agent: bench\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n")
        cpu0 = cpu_seconds(p.process.pid)
        n, elapsed = drive(p.port, request, seconds, clients, client_cores)
        rows.append(("tenvo (503 error page)", n, elapsed, cpu_seconds(p.process.pid) - cpu0))
    finally:
        p.stop()
        p.cleanup()

    d = tempfile.mkdtemp(prefix="tenvo-bench-nginx-")
    port = harness.free_port()
    ng = start_nginx(nginx, d, port, SERVER_CORES[1])
    try:
        children = subprocess.run(["pgrep", "-P", str(ng.pid)], capture_output=True, text=True).stdout.split()
        worker = int(children[0]) if children else ng.pid
        request = b"GET /index.html HTTP/1.1\r\nHost: origin.example\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n"
        cpu0 = cpu_seconds(worker)
        n, elapsed = drive(port, request, seconds, clients, client_cores)
        rows.append(("nginx (return 403)", n, elapsed, cpu_seconds(worker) - cpu0))
    finally:
        ng.terminate()
        ng.wait()
        shutil.rmtree(d, ignore_errors=True)

    print("%d client processes, one keep-alive connection each, %.0f s per server, servers on cores %s"
          % (clients, seconds, ",".join(map(str, SERVER_CORES))))
    print("%-24s %12s %10s %14s %12s" % ("server", "requests", "seconds", "requests/s", "us CPU/req"))
    for name, n, elapsed, cpu in rows:
        print("%-24s %12d %10.2f %14.0f %12.2f" % (name, n, elapsed, n / elapsed, cpu * 1e6 / n if n else 0))


if __name__ == "__main__":
    main()
