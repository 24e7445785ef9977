#!/usr/bin/env python3
"""A TCP echo server, and a client that reaches it through a proxy.

  proxy_echo.py serve --listen ADDR:PORT
      Echoes every connection until the peer ends its side. Prints
      "listening" once the socket listens.

  proxy_echo.py client (--socks5 ADDR:PORT | --http-connect ADDR:PORT)
                       --target ADDR:PORT --size N
      Opens a tunnel to the target through a SOCKS5 proxy (RFC 1928, no
      authentication, CONNECT with an IPv4 address) or an HTTP proxy (CONNECT,
      RFC 9110 section 9.3.6), sends N random bytes while reading the echo on
      a second thread, then prints one line:
          sent=<sha256 hex> received=<sha256 hex> bytes=<count received>
      Exits 1 with a message when the tunnel cannot be opened.
"""

import argparse
import hashlib
import ipaddress
import os
import socket
import socketserver
import struct
import sys
import threading


def split_addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)
        try:
            self.request.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def serve(listen):
    server = Server(split_addr(listen), Echo)
    print("listening", flush=True)
    server.serve_forever()


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise SystemExit("proxy ended the connection during the handshake")
        out += chunk
    return out


def socks5_tunnel(proxy, target):
    sock = socket.create_connection(split_addr(proxy), timeout=30)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise SystemExit("socks5: no acceptable method")
    host, port = split_addr(target)
    sock.sendall(b"\x05\x01\x00\x01" + ipaddress.IPv4Address(host).packed + struct.pack(">H", port))
    reply = recv_exact(sock, 4)
    if reply[1] != 0:
        raise SystemExit("socks5: reply %d" % reply[1])
    atyp = reply[3]
    if atyp == 1:
        recv_exact(sock, 4 + 2)
    elif atyp == 4:
        recv_exact(sock, 16 + 2)
    else:
        recv_exact(sock, recv_exact(sock, 1)[0] + 2)
    return sock


def http_tunnel(proxy, target):
    sock = socket.create_connection(split_addr(proxy), timeout=30)
    sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += recv_exact(sock, 1)
    status = head.split(b"\r\n", 1)[0].split(b" ")
    if len(status) < 2 or status[1] != b"200":
        raise SystemExit("http connect: %r" % head)
    return sock


def client(args):
    if args.socks5:
        sock = socks5_tunnel(args.socks5, args.target)
    else:
        sock = http_tunnel(args.http_connect, args.target)
    data = os.urandom(args.size)
    received = hashlib.sha256()
    count = [0]

    def reader():
        while count[0] < len(data):
            chunk = sock.recv(65536)
            if not chunk:
                break
            received.update(chunk)
            count[0] += len(chunk)

    thread = threading.Thread(target=reader)
    thread.start()
    view = memoryview(data)
    at = 0
    while at < len(view):
        at += sock.send(view[at:at + 100000])
    thread.join(60)
    print("sent=%s received=%s bytes=%d" % (hashlib.sha256(data).hexdigest(),
                                          received.hexdigest(), count[0]), flush=True)
    sock.close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--listen", required=True)
    c = sub.add_parser("client")
    how = c.add_mutually_exclusive_group(required=True)
    how.add_argument("--socks5")
    how.add_argument("--http-connect")
    c.add_argument("--target", required=True)
    c.add_argument("--size", type=int, required=True)
    args = parser.parse_args()
    if args.mode == "serve":
        serve(args.listen)
    else:
        client(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
