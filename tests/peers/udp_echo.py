#!/usr/bin/python3
"""UDP echo for the tests: one socket per --listen ADDR:PORT, each datagram
sent back unchanged from the socket it came to (so the reply's source is the
address that was asked, even when several share a host).

    udp_echo.py --listen 10.77.0.1:7007 [--listen ...]

Prints "udp-echo ready" once every socket is bound, then one line per
datagram: "<listen> from <ip>:<port> <length>", flushed, so that a test can
tell who reached it (and that nothing did).
"""

import argparse
import selectors
import socket


def main():
    p = argparse.ArgumentParser(description="UDP echo")
    p.add_argument("--listen", action="append", required=True)
    args = p.parse_args()
    sel = selectors.DefaultSelector()
    for text in args.listen:
        host, _, port = text.rpartition(":")
        host = host.strip("[]")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind((host, int(port)))
        sel.register(sock, selectors.EVENT_READ, text)
    print("udp-echo ready", flush=True)
    while True:
        for key, _ in sel.select():
            data, peer = key.fileobj.recvfrom(65535)
            print(f"{key.data} from {peer[0]}:{peer[1]} {len(data)}", flush=True)
            key.fileobj.sendto(data, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
