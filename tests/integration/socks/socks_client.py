"""An independent SOCKS client (python3-socks): sends SIZE random bytes to
HOST:PORT through the proxy, reads back as many (the echo), ends its sending
side, reads to the end and prints the SHA-256 of what it sent and of what came
back, or the error. It ends its side only after the echo: the relay closes
both sides once the receipt of the first finished direction is in."""
import hashlib
import os
import socket
import sys

import socks

proxy_port, host, port, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
version = socks.SOCKS4 if len(sys.argv) > 5 and sys.argv[5] == "4" else socks.SOCKS5
s = socks.socksocket()
s.settimeout(30)
s.set_proxy(version, "127.0.0.1", proxy_port, rdns=True)
try:
    s.connect((host, port))
except (socks.ProxyError, OSError) as e:
    print("error", e)
    sys.exit(0)
data = os.urandom(size)
got = bytearray()
sent = 0
# Sends and reads in turns, so neither side's buffers fill up and stall.
while sent < size or len(got) < size:
    if sent < size:
        sent += s.send(data[sent:sent + 65536])
    while len(got) < sent:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    if len(got) < sent:
        break
s.shutdown(socket.SHUT_WR)
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
print("sent", hashlib.sha256(data).hexdigest(), "received", hashlib.sha256(got).hexdigest())
