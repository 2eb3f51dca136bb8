#!/usr/bin/python3
"""A helper that dies: it exits without answering as soon as it has read
its first request line."""
import sys

sys.stdin.buffer.readline()
sys.exit(3)
