#!/usr/bin/python3
"""A Basic authentication helper for the tests.

    basic_auth_users.py USERFILE [LOGFILE [DELAY]]

Each request line is "NAME PASSWORD", both %-escaped.  USERFILE holds one
"name:password" per line; a third field ("name:password:REPLY") replaces
the "OK" answer for that user, so tests can send any reply line.  Unknown
users and wrong passwords get "ERR invalid user or password".  Every
request appends the user name (never the password) to LOGFILE, and each
answer waits DELAY seconds."""
import sys
import time
import urllib.parse

users = {}
try:
    with open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            parts = line.rstrip("\n").split(":", 2)
            if len(parts) >= 2:
                users[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "OK")
except FileNotFoundError:
    pass  # a test that already ended took its files along: nobody is known
log = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0

for raw in sys.stdin:
    words = raw.rstrip("\n").split(" ")
    name = urllib.parse.unquote(words[0], errors="surrogateescape")
    password = urllib.parse.unquote(words[1], errors="surrogateescape") if len(words) > 1 else ""
    if log:
        with open(log, "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write(name + "\n")
    if delay:
        time.sleep(delay)
    known = users.get(name)
    if known and known[0] == password:
        answer = known[1]
    else:
        answer = "ERR invalid user or password"
    sys.stdout.write(answer + "\n")
    sys.stdout.flush()
