#!/usr/bin/python3
"""A small HTTP origin server for the system tests (loopback only, stdlib only).

Use it in-process::

    origin = OriginServer().start()          # binds 127.0.0.1:0; origin.port
    origin = OriginServer(tls=make_test_cert(tmpdir)).start()   # HTTPS
    ...
    origin.requests()     # every request received, in order (dicts, see below)
    origin.connections()  # every accepted connection (dicts, see below)
    origin.close_connections()   # close every open connection from the origin's side
    origin.stop()

or as a program (the port is printed on the first line of standard output,
every request is appended as one JSON line to the log file)::

    origin_server.py [--log FILE] [--tls CERT KEY]

What it answers is chosen by the path, and by the query string:

  /status/NNN     a reply with status NNN (no body for 1xx, 204 and 304)
  /slow           the reply after "delay" seconds (default 2)
  /silent         reads the request and never answers (the connection stays open)
  /close          reads the request and closes the connection without a reply
  /truncate       announces Content-Length 1000, sends 100 bytes, closes
  /toolong        announces a short body and sends more on the same write: the
                  excess looks like a second reply ("HTTP/1.0 200 OK ... SPLIT")
  /echo           the request body back (Content-Type from the request)
  /raw            the bytes of the "data" query field verbatim, then closes
  anything else   200 with a body "origin <path>\\n" (or "size" bytes)

Query fields in lower case are commands:

  delay=S         wait S seconds before answering (any path)
  size=N          a body of N bytes (body_bytes(path, N) gives them)
  body=TEXT       this body
  status=NNN      this status (for paths that are not /status/NNN)
  close=1         answer "Connection: close" and close after the reply
  nolength=1      no Content-Length: the body ends when the connection closes
  nocond=1        ignore If-None-Match and If-Modified-Since

Query fields whose name begins with an upper-case letter are reply headers,
sent as given, e.g. ?Cache-Control=max-age%3D60&ETag=%22v1%22&Vary=Accept.
For Date, Last-Modified and Expires the values "now", "now+N" and "now-N"
(seconds) become HTTP dates.  A reply with an ETag or Last-Modified answers
a matching If-None-Match or If-Modified-Since with 304, unless nocond=1.

Connections: a request with "Connection: keep-alive" (or HTTP/1.1 without
"Connection: close") keeps its connection for the next request, and the reply
says "Connection: keep-alive"; otherwise the connection is closed after the
reply.

A request record: conn (connection number, from 1), seq (request number on
its connection, from 1), tls, method, target, version, headers (list of
(name, value) in order), body (bytes), time, status sent, sent_body (bytes).
A connection record: id, tls, opened, closed (time or None), requests,
end ("eof" the client closed between requests, "eof-in-body" the client
closed while a request body was still due, "server" this server closed it,
"error" a reset or TLS failure).
"""

import email.utils
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

MAX_HEAD = 256 * 1024


def body_bytes(path, size):
    """The body of a "size=N" reply for path: N bytes that differ per path and offset."""
    seed = hashlib.sha256(path.encode()).digest()
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(seed + block.to_bytes(8, "big")).digest()
        block += 1
    return bytes(out[:size])


def make_test_cert(directory, name="localhost"):
    """A self-signed certificate for name and 127.0.0.1, made now in directory.
    Returns (certificate path, key path); the certificate is its own CA."""
    cert = os.path.join(directory, "origin-cert.pem")
    key = os.path.join(directory, "origin-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", key, "-out", cert, "-subj", "/CN=%s" % name,
                    "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % name,
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    return cert, key


def http_date(value, now=None):
    """"now", "now+N", "now-N" as an HTTP date; anything else unchanged."""
    if not value.startswith("now"):
        return value
    offset = int(value[3:] or 0)
    return email.utils.formatdate((now or time.time()) + offset, usegmt=True)


REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 304: "Not Modified", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
           504: "Gateway Timeout"}


class _Closed(Exception):
    def __init__(self, end):
        super().__init__(end)
        self.end = end


class OriginServer:
    """The origin: one listening socket on 127.0.0.1, one thread per connection."""

    def __init__(self, tls=None, log_path=None, port=0):
        self.tls = tls
        self.log_path = log_path
        self.lock = threading.Lock()
        self._requests = []
        self._connections = []
        self._socks = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(tls[0], tls[1])
        self.running = False

    # -- control -----------------------------------------------------------

    def start(self):
        self.running = True
        threading.Thread(target=self._accept_loop, daemon=True).start()
        return self

    def stop(self):
        self.running = False
        try:
            self.listener.close()
        except OSError:
            pass
        self.close_connections()

    def close_connections(self):
        """Closes every open connection from this side (idle ones included)."""
        with self.lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def url(self, path="/", host="127.0.0.1"):
        return "%s://%s:%d%s" % ("https" if self.tls else "http", host, self.port, path)

    def requests(self, path=None):
        """The requests received so far (those whose target's path is path, when given)."""
        with self.lock:
            got = [dict(r) for r in self._requests]
        if path is not None:
            got = [r for r in got if urllib.parse.urlsplit(r["target"]).path == path]
        return got

    def connections(self):
        with self.lock:
            return [dict(c) for c in self._connections]

    def wait_requests(self, count, path=None, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.requests(path)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.requests(path)

    # -- serving -----------------------------------------------------------

    def _accept_loop(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                conn = {"id": len(self._connections) + 1, "tls": bool(self.tls),
                        "opened": time.time(), "closed": None, "requests": 0, "end": None}
                self._connections.append(conn)
                self._socks.append(sock)
            threading.Thread(target=self._serve, args=(sock, conn), daemon=True).start()

    def _finish(self, sock, conn, end):
        with self.lock:
            if conn["closed"] is None:
                conn["closed"] = time.time()
                conn["end"] = end
            if sock in self._socks:
                self._socks.remove(sock)
        try:
            sock.close()
        except OSError:
            pass

    def _serve(self, sock, conn):
        buf = b""
        end = "server"
        try:
            if self.context:
                sock.settimeout(10)
                raw = sock
                sock = self.context.wrap_socket(raw, server_side=True)
                with self.lock:
                    self._socks.remove(raw)
                    self._socks.append(sock)
                sock.settimeout(None)
            while True:
                request, buf = self._read_request(sock, buf, conn)
                if not self._answer(sock, conn, request):
                    break
        except _Closed as e:
            end = e.end
        except (OSError, ssl.SSLError, ValueError):
            end = "error"
        self._finish(sock, conn, end)

    def _recv(self, sock, in_body):
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            raise _Closed("eof-in-body" if in_body else "eof")
        return data

    def _read_request(self, sock, buf, conn):
        while b"\r\n\r\n" not in buf:
            if len(buf) > MAX_HEAD:
                raise ValueError("request header too long")
            buf += self._recv(sock, False)
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        length = int(_header(headers, "content-length") or 0)
        while len(buf) < length:
            buf += self._recv(sock, True)
        body, buf = buf[:length], buf[length:]
        with self.lock:
            conn["requests"] += 1
            request = {"conn": conn["id"], "seq": conn["requests"], "tls": bool(self.tls),
                       "method": method, "target": target, "version": version,
                       "headers": headers, "body": body, "time": time.time(),
                       "status": None, "sent_body": b""}
        return request, buf

    def _log(self, request):
        with self.lock:
            self._requests.append(request)
            if self.log_path:
                line = dict(request)
                line["body_length"] = len(request["body"])
                line["body"] = request["body"].decode("latin-1") if len(request["body"]) <= 4096 else None
                line["body_sha256"] = hashlib.sha256(request["body"]).hexdigest()
                line["sent_body"] = None
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(line) + "\n")

    def _answer(self, sock, conn, request):
        """Sends the reply; whether the connection stays for another request."""
        url = urllib.parse.urlsplit(request["target"])
        path = url.path
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        commands = {k: v for k, v in query if not k[:1].isupper()}
        extra = [(k, http_date(v) if k in ("Date", "Last-Modified", "Expires") else v)
                 for k, v in query if k[:1].isupper()]
        delay = float(commands.get("delay", "2" if path == "/slow" else "0"))
        connection = (_header(request["headers"], "connection") or "").lower()
        keep = ("keep-alive" in connection or
                (request["version"] == "HTTP/1.1" and "close" not in connection))
        if commands.get("close") == "1":
            keep = False

        if path == "/silent":
            self._log(request)
            while True:
                self._recv(sock, False)
        if delay:
            time.sleep(delay)
        if path == "/close":
            self._log(request)
            return False
        if path == "/raw":
            request["sent_body"] = commands.get("data", "").encode("latin-1")
            self._log(request)
            sock.sendall(request["sent_body"])
            return False

        status = int(commands.get("status", "200"))
        if path.startswith("/status/"):
            status = int(path[len("/status/"):])
        if "body" in commands:
            body = commands["body"].encode("latin-1")
        elif "size" in commands:
            body = body_bytes(path, int(commands["size"]))
        elif path == "/echo":
            body = request["body"]
        else:
            body = ("origin %s\n" % path).encode()
        if not any(k == "Date" for k, _ in extra):
            extra.insert(0, ("Date", http_date("now")))
        if path == "/echo" and _header(request["headers"], "content-type"):
            extra.append(("Content-Type", _header(request["headers"], "content-type")))
        elif not any(k == "Content-Type" for k, _ in extra):
            extra.append(("Content-Type", "text/plain"))
        if commands.get("nocond") != "1" and status == 200 and _not_modified(request["headers"], extra):
            status = 304
        if status in (204, 304) or 100 <= status < 200 or request["method"] == "HEAD":
            sent = b""
        else:
            sent = body
        length = len(body) if request["method"] == "HEAD" else len(sent)
        excess = b""
        if path == "/truncate":
            length, sent, keep = 1000, sent.ljust(1000, b"t")[:100], False
        elif path == "/toolong":
            excess = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                      b"Cache-Control: max-age=3600\r\n\r\nSPLIT")
        nolength = commands.get("nolength") == "1"
        if nolength:
            keep = False
        head = ["HTTP/1.0 %d %s" % (status, REASONS.get(status, "Status"))]
        head += ["%s: %s" % (k, v) for k, v in extra]
        if not nolength:
            head.append("Content-Length: %d" % length)
        head.append("Connection: %s" % ("keep-alive" if keep else "close"))
        request["status"] = status
        request["sent_body"] = sent
        self._log(request)
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + sent + excess)
        return keep


def _header(headers, name):
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


def _not_modified(request_headers, reply_headers):
    etag = _header(reply_headers, "etag")
    inm = _header(request_headers, "if-none-match")
    if etag and inm:
        return etag in [t.strip() for t in inm.split(",")] or inm.strip() == "*"
    lastmod = _header(reply_headers, "last-modified")
    ims = _header(request_headers, "if-modified-since")
    if lastmod and ims:
        a, b = email.utils.parsedate_to_datetime(lastmod), email.utils.parsedate_to_datetime(ims)
        return a <= b
    return False


def main(argv):
    log_path, tls = None, None
    args = list(argv)
    while args:
        word = args.pop(0)
        if word == "--log":
            log_path = args.pop(0)
        elif word == "--tls":
            tls = (args.pop(0), args.pop(0))
        else:
            sys.exit("usage: origin_server.py [--log FILE] [--tls CERT KEY]")
    origin = OriginServer(tls=tls, log_path=log_path).start()
    print(origin.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        origin.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
