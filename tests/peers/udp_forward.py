#!/usr/bin/python3
"""UDP forwarder for the tests: puts a server that only listens on loopback
(the Shadowsocks 2022 test server) on an address of a test's namespace.

    udp_forward.py --listen 10.77.0.1:8394 --to 127.0.0.1:18394 [--drop-every N]

Each client address gets a socket of its own connected to --to, so the
server tells clients apart; what comes back on it goes to that client from
--listen. Datagrams of any size pass whole. With --drop-every N, every Nth
datagram of each direction is dropped instead (a lossy link, the same losses
on every run). Prints "udp-forward ready" once bound.
"""

import argparse
import selectors
import socket


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    p = argparse.ArgumentParser(description="UDP forwarder")
    p.add_argument("--listen", required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--drop-every", type=int, default=0)
    args = p.parse_args()
    counts = {"up": 0, "down": 0}

    def passes(direction):
        counts[direction] += 1
        return not args.drop_every or counts[direction] % args.drop_every != 0

    target = host_port(args.to)
    sel = selectors.DefaultSelector()
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(host_port(args.listen))
    sel.register(front, selectors.EVENT_READ, None)
    upstream = {}
    print("udp-forward ready", flush=True)
    while True:
        for key, _ in sel.select():
            try:
                if key.data is None:
                    data, client = front.recvfrom(65535)
                    up = upstream.get(client)
                    if up is None:
                        up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        up.connect(target)
                        upstream[client] = up
                        sel.register(up, selectors.EVENT_READ, client)
                    if passes("up"):
                        up.send(data)
                else:
                    data = key.fileobj.recv(65535)
                    if passes("down"):
                        front.sendto(data, key.data)
            except ConnectionRefusedError:
                pass  # the server is not there: the datagram is lost


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
