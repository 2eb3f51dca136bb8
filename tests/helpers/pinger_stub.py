#!/usr/bin/python3
"""A stand-in for the pinger on the local datagram channel (its standard
input and output).  With "hello" it first sends one datagram carrying the
TENVO_DEBUG value it inherited, then echoes every datagram back; with
"silent" it never sends anything."""
import os
import socket
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "hello"
if mode == "silent":
    time.sleep(30)
    sys.exit(0)
sock = socket.socket(fileno=os.dup(0))
sock.send(os.environ.get("TENVO_DEBUG", "-").encode()[:9])
while True:
    data = sock.recv(512)
    if not data or data == b"$shutdown\n":
        break
    sock.send(data)
