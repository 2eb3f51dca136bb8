#!/usr/bin/python3
"""A helper without concurrency that takes its time: it answers each
request line with "OK <line>" after the number of seconds given as its
argument."""
import sys
import time

delay = float(sys.argv[1]) if len(sys.argv) > 1 else 0.2
for line in sys.stdin.buffer:
    time.sleep(delay)
    sys.stdout.buffer.write(b"OK " + line)
    sys.stdout.buffer.flush()
