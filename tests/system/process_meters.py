"""What the load and fault tests read off a running proxy: the process's
own figures from /proc (descriptors, resident size, processor time) and the
cache manager's "info" figures."""

import os
import re
import time


def open_fds(pid):
    """Descriptors the process holds, as the kernel counts them."""
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def cpu_seconds(pid):
    """User and system time of the process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settled(read, timeout=15.0, quiet=1.0):
    """The value of read() once it has stayed the same for quiet seconds
    (or its last value when the timeout passes first)."""
    deadline = time.monotonic() + timeout
    last, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def report(p, action, timeout=10.0):
    """The body of a cache manager report, asked on a connection of its own."""
    with p.connect(timeout=timeout) as s:
        s.sendall(b"GET cache_object://localhost/%s HTTP/1.0\r\n\r\n" % action.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or head.split(b" ", 2)[1] != b"200":
        raise AssertionError("the %s report failed: %r" % (action, head[:300]))
    return body.decode("latin-1")


INFO = {
    "in_use": r"Number of file desc currently in use:\s+(\d+)",
    "reserved": r"Reserved number of file descriptors:\s+(\d+)",
    "available": r"Available number of file descriptors:\s+(\d+)",
    "entries": r"^\s*(\d+) StoreEntries$",
    "disk_objects": r"^\s*(\d+) on-disk objects$",
}


def info(p):
    """The figures of the "info" report named in INFO, as integers.  The
    descriptor in use counts the connection that asks."""
    text = report(p, "info")
    out = {}
    for name, pattern in INFO.items():
        m = re.search(pattern, text, re.M)
        if m is None:
            raise AssertionError("no %s in the info report:\n%s" % (name, text))
        out[name] = int(m.group(1))
    return out


def fd_rows(p):
    """The descriptors listed by the "filedescriptors" report: {number: description}."""
    rows = {}
    for line in report(p, "filedescriptors").splitlines():
        m = re.match(r"^\s*(\d+) (\S+)\s", line)
        if m:
            rows[int(m.group(1))] = line
    return rows

