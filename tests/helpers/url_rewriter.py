#!/usr/bin/python3
"""A URL rewriter for tests.  Every line read is appended to the log file
named as the first argument, as it came (channel number and all).  With
--channels each line begins with a channel number, which the answer
repeats.  The answer depends on the last path word of the URL:

  .../redirect   "302:http://moved.test/"
  .../rewrite    "http://rewritten.test/new plus more words"
  .../slow       "http://slow.test/", half a second later
  .../group      "!grp!http://grouped.test/x" (a URL group and a URL)
  .../bad302     "302" (a redirect without its location)
  .../echo       the URL it was given
  .../hold       nothing, ever
  anything else  an empty answer
"""
import os
import select
import sys
import time

log_path = sys.argv[1]
channels = "--channels" in sys.argv[2:]
answers = {
    b"redirect": b"302:http://moved.test/",
    b"rewrite": b"http://rewritten.test/new plus more words",
    b"slow": b"http://slow.test/",
    b"group": b"!grp!http://grouped.test/x",
    b"bad302": b"302",
}
due = []  # (when, bytes), in order of when
buf = b""

while True:
    timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
    ready, _, _ = select.select([0], [], [], timeout)
    while due and due[0][0] <= time.monotonic():
        os.write(1, due.pop(0)[1])
    if not ready:
        continue
    data = os.read(0, 65536)
    if not data:
        break
    buf += data
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        with open(log_path, "ab") as log:
            log.write(line + b"\n")
        prefix = b""
        if channels:
            channel, line = line.split(b" ", 1)
            prefix = channel + b" "
        word = line.split(b" ", 1)[0].rstrip(b"/").rsplit(b"/", 1)[-1]
        if word == b"hold":
            continue
        answer = line.split(b" ", 1)[0] if word == b"echo" else answers.get(word, b"")
        out = prefix + answer + b"\n"
        if word == b"slow":
            due.append((time.monotonic() + 0.5, out))
            due.sort()
        else:
            os.write(1, out)
