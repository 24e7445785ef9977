#!/usr/bin/python3
"""A name server that answers every UDP query truncated (TC set, no records)
and answers over TCP in full, so that a client must retry over TCP.

    truncating_dns_server.py ADDRESS RECORD_COUNT

Over TCP, any name has RECORD_COUNT A records 10.1.0.1, 10.1.0.2, ... (TTL
60) and no records of other types. Prints "ready PORT" once both sockets
listen on the same free port of ADDRESS, then one line per query:
"udp NAME TYPE" or "tcp NAME TYPE".
"""
import ipaddress
import socket
import struct
import sys
import threading

from dnslib import A, DNSRecord, QTYPE, RR


LOG_LOCK = threading.Lock()


def log(line):
    # print() writes the text and the newline apart: lines from two client
    # threads could interleave without the lock.
    with LOG_LOCK:
        print(line, flush=True)


def describe(request):
    return f"{request.q.qname} {QTYPE[request.q.qtype]}"


def full_answer(request, count):
    reply = request.reply()
    if request.q.qtype == QTYPE.A:
        base = int(ipaddress.IPv4Address("10.1.0.0"))
        for i in range(1, count + 1):
            address = str(ipaddress.IPv4Address(base + i))
            reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(address), ttl=60))
    return reply


def serve_udp(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            request = DNSRecord.parse(data)
        except Exception:
            continue
        log("udp " + describe(request))
        reply = request.reply()
        reply.header.tc = 1
        sock.sendto(reply.pack(), peer)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_tcp_client(conn, count):
    with conn:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                return
            body = read_exact(conn, struct.unpack("!H", head)[0])
            if body is None:
                return
            request = DNSRecord.parse(body)
            log("tcp " + describe(request))
            packed = full_answer(request, count).pack()
            conn.sendall(struct.pack("!H", len(packed)) + packed)


def serve_tcp(listener, count):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp_client, args=(conn, count), daemon=True).start()


def bind_pair(address):
    """A TCP listener and a UDP socket on one free port of address."""
    for _ in range(100):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, 0))
        port = listener.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((address, port))
        except OSError:
            listener.close()
            udp.close()
            continue
        listener.listen(16)
        return listener, udp, port
    raise SystemExit("no free port")


def main():
    address, count = sys.argv[1], int(sys.argv[2])
    listener, udp, port = bind_pair(address)
    threading.Thread(target=serve_tcp, args=(listener, count), daemon=True).start()
    log(f"ready {port}")
    serve_udp(udp)


if __name__ == "__main__":
    main()
