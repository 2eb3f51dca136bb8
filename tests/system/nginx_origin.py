"""An nginx origin on a free loopback port for the cache tests.

The configuration comes from tests/nginx/origin.conf.in; the files it serves
are written by the test under ``www/`` of the origin's own temporary
directory.  Every request that reaches it is a line of ``access.log`` there
(method, URI, status, bytes, and the conditional, encoding and range
headers), which is how a test counts origin fetches.

nginx comes from Debian's nginx-light package, installed here when missing.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile

from harness import free_port, wait_for

TEMPLATE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "..", "nginx", "origin.conf.in"))


def ensure_nginx():
    """The nginx binary, installing nginx-light when there is none."""
    path = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if path:
        return path
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sudo = [] if os.getuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "nginx-light"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    # the package starts a server of its own on port 80: only ours runs
    subprocess.run(sudo + ["service", "nginx", "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("nginx") or "/usr/sbin/nginx"


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


class NginxOrigin:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tenvo-origin-")
        # nginx started as root serves from an unprivileged worker
        os.chmod(self.dir, 0o755)
        self.www = os.path.join(self.dir, "www")
        for sub in ("www", "tmp"):
            os.makedirs(os.path.join(self.dir, sub))
        self.port = free_port()
        self.process = None

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def write(self, path, data, mtime=None):
        """Writes the file served at path (for example "/fresh/a.bin"); mtime sets its Last-Modified."""
        full = os.path.join(self.www, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(full, (mtime, mtime))
        return data

    def set_down(self, down):
        """While down, the /short/ location answers 503."""
        flag = os.path.join(self.dir, "down")
        if down:
            open(flag, "w").close()
        elif os.path.exists(flag):
            os.unlink(flag)

    def start(self):
        with open(TEMPLATE) as f:
            text = f.read().replace("@DIR@", self.dir).replace("@PORT@", str(self.port))
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(text)
        with open(os.path.join(self.dir, "stderr"), "w") as err:
            self.process = subprocess.Popen([ensure_nginx(), "-c", conf, "-p", self.dir],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        if not wait_for(lambda: self.process.poll() is not None or _listening(self.port), timeout=10) \
                or self.process.poll() is not None:
            raise AssertionError("nginx did not start:\n" + self.errors())
        return self

    def errors(self):
        out = ""
        for name in ("stderr", "error.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    out += f.read()
            except FileNotFoundError:
                pass
        return out

    def requests(self, path=None):
        """The logged requests (lists of fields), only those for path when given."""
        try:
            with open(os.path.join(self.dir, "access.log"), errors="replace") as f:
                rows = [line.split(" ", 4) for line in f.read().splitlines()]
        except FileNotFoundError:
            rows = []
        return [r for r in rows if path is None or r[1] == path]

    def fetches(self, path, method="GET"):
        return sum(1 for r in self.requests(path) if r[0] == method)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
