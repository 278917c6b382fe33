#!/usr/bin/env python3
# Serves one file to each connection as HTTP/1.1 200 without Content-Length,
# CHUNK bytes at a time with PAUSE_MS between them, then closes the
# connection. After STALL_AFTER bytes, if given, it sends nothing more.
# Prints its port as the first line.
#   slow_package_server.py FILE CHUNK PAUSE_MS [STALL_AFTER]
import socket
import sys
import time

path, chunk, pause = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000.0
stall_after = int(sys.argv[4]) if len(sys.argv) > 4 else None
with open(path, "rb") as f:
    data = f.read()

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)

while True:
    conn, _ = server.accept()
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            part = conn.recv(4096)
            if not part:
                break
            head += part
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
        sent = 0
        while sent < len(data):
            if stall_after is not None and sent >= stall_after:
                time.sleep(3600)
            conn.sendall(data[sent:sent + chunk])
            sent += chunk
            time.sleep(pause)
