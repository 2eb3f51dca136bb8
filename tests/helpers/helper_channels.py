#!/usr/bin/python3
"""A helper that answers each request when its own delay is over, so that
replies may come back in another order than the requests went out.

A request is "<how> <reply text>"; <how> is one of
  <seconds>  answer after that many seconds ("0": at once), or "hold": never
  split      answer in two writes, the second 0.2 seconds after the first
  stray      first send a reply on channel 7, which nobody asked on
  long       answer with as many "x" as the reply text says
A "~" in the reply text becomes a carriage return.  With --plain the lines
carry no channel numbers (a pool without concurrency).
"""
import heapq
import os
import select
import sys
import time

plain = "--plain" in sys.argv[1:]
due = []  # (when, sequence, bytes)
seq = 0
buf = b""


def out(data):
    os.write(1, data)


def reply(channel, text):
    prefix = b"" if plain else channel + b" "
    return prefix + text.replace(b"~", b"\r") + b"\n"


while True:
    timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
    ready, _, _ = select.select([0], [], [], timeout)
    now = time.monotonic()
    while due and due[0][0] <= now:
        out(heapq.heappop(due)[2])
    if not ready:
        continue
    data = os.read(0, 65536)
    if not data:
        break
    buf += data
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        channel = b"0"
        if not plain:
            channel, line = line.split(b" ", 1)
        how, _, text = line.partition(b" ")
        if how == b"hold":
            continue
        if how == b"split":
            whole = reply(channel, text)
            out(whole[:3])
            time.sleep(0.2)
            out(whole[3:])
            continue
        if how == b"stray":
            out(reply(b"7", b"nobody asked"))
            out(reply(channel, text))
            continue
        if how == b"long":
            out(reply(channel, b"x" * int(text)))
            continue
        seq += 1
        heapq.heappush(due, (now + float(how), seq, reply(channel, text)))
