#!/usr/bin/python3
"""SOCKS5 UDP client for the tests (RFC 1928, no authentication).

    socks5_udp_client.py [--proxy 127.0.0.1:1086] [--no-associate]
                         [--close-tcp] [--bind ADDR:PORT] [--timeout S]
                         [--sizes N[,N...]] --target HOST:PORT[=N,N...] ...

With an association (the default) it connects to the proxy over TCP, greets
it offering "no authentication" only, asks UDP ASSOCIATE for 0.0.0.0:0 and
sends its datagrams to the relay address of the reply (the proxy's host when
the reply names an unspecified address). --close-tcp closes that connection
before the first datagram; otherwise it stays open until the end.
--no-associate sends straight to the proxy's address with no TCP at all.

Every target gets its sizes (after "=", else --sizes) in turn from one UDP
socket, lock-step: one datagram, then its reply or the time-out. --bind
fixes that socket's address, so that runs one after another are one client
to the proxy. A datagram carries its sequence
number (one counter over the whole run, < 256) in its first byte and a
pattern derived from it after, so a reply that is late, altered or meant for
another datagram shows. HOST may be an IPv4 address, an IPv6 one in brackets
or a name (sent as a domain name).

Result on stdout, one JSON object, keys in this order:
  {"bound": "ADDR:PORT" or null,
   "targets": [{"target": ..., "sent": n, "received": n, "lost": [seq...],
                "late": [seq...], "corrupt": [seq...],
                "sources": ["ipv4 A:P" | "ipv6 [A]:P" | "domain NAME:P", ...]}]}
"sources" lists each distinct source named by the reply headers, first seen
first. Protocol failures exit with status 1 and a line on stderr.
"""

import argparse
import ipaddress
import json
import select
import socket
import struct
import sys
import time

ATYP_V4, ATYP_NAME, ATYP_V6 = 1, 3, 4


def fail(text):
    sys.stderr.write(f"socks5_udp_client: {text}\n")
    sys.exit(1)


def split_host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        fail(f"no port in {text!r}")
    return host.strip("[]"), int(port)


def encode_address(host, port):
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        name = host.encode()
        if not 0 < len(name) < 256:
            fail(f"bad name {host!r}")
        return bytes([ATYP_NAME, len(name)]) + name + struct.pack("!H", port)
    atyp = ATYP_V4 if ip.version == 4 else ATYP_V6
    return bytes([atyp]) + ip.packed + struct.pack("!H", port)


def decode_address(data, at):
    """(text form, offset after the address) of the address at `at`."""
    atyp = data[at]
    if atyp == ATYP_V4:
        end = at + 1 + 4
        ip = ipaddress.IPv4Address(data[at + 1:end])
        kind, host = "ipv4", str(ip)
    elif atyp == ATYP_V6:
        end = at + 1 + 16
        ip = ipaddress.IPv6Address(data[at + 1:end])
        kind, host = "ipv6", f"[{ip}]"
    elif atyp == ATYP_NAME:
        length = data[at + 1]
        end = at + 2 + length
        kind, host = "domain", data[at + 2:end].decode("ascii", "replace")
    else:
        raise ValueError(f"address type {atyp}")
    if end + 2 > len(data):
        raise ValueError("short address")
    (port,) = struct.unpack("!H", data[end:end + 2])
    return f"{kind} {host}:{port}", end + 2


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            fail("proxy closed the TCP connection")
        out += chunk
    return out


def associate(proxy_host, proxy_port, timeout):
    """The TCP connection and the relay address of a UDP ASSOCIATE."""
    tcp = socket.create_connection((proxy_host, proxy_port), timeout=timeout)
    tcp.sendall(b"\x05\x01\x00")
    if recv_exact(tcp, 2) != b"\x05\x00":
        fail("proxy refused the 'no authentication' method")
    tcp.sendall(b"\x05\x03\x00" + encode_address("0.0.0.0", 0))
    head = recv_exact(tcp, 4)
    if head[0] != 5 or head[1] != 0:
        fail(f"UDP ASSOCIATE answered with reply {head[1]}")
    atyp = head[3]
    if atyp == ATYP_V4:
        rest = recv_exact(tcp, 4 + 2)
    elif atyp == ATYP_V6:
        rest = recv_exact(tcp, 16 + 2)
    elif atyp == ATYP_NAME:
        length = recv_exact(tcp, 1)
        rest = length + recv_exact(tcp, length[0] + 2)
    else:
        fail(f"UDP ASSOCIATE reply has address type {atyp}")
    text, _ = decode_address(bytes([atyp]) + rest, 0)
    host, port = split_host_port(text.split(" ", 1)[1])
    if host in ("0.0.0.0", "::"):
        host = proxy_host
    return tcp, text.split(" ", 1)[1], (host, port)


def payload(seq, size):
    return bytes([seq] + [(seq * 7 + i) & 0xFF for i in range(1, size)])


def exchange(sock, relay, target, sizes, first_seq, timeout):
    target, _, own = target.partition("=")
    if own:
        sizes = [int(s) for s in own.split(",") if s]
    host, port = split_host_port(target)
    header = b"\x00\x00\x00" + encode_address(host, port)
    result = {"target": target, "sent": 0, "received": 0, "lost": [], "late": [],
              "corrupt": [], "sources": []}
    seq = first_seq
    for size in sizes:
        if seq > 255:
            fail("more than 256 datagrams")
        out = payload(seq, size)
        try:
            sock.sendto(header + out, relay)
        except OSError as e:
            fail(f"send of {size} bytes to {target}: {e}")
        result["sent"] += 1
        answered = False
        deadline = time.monotonic() + timeout
        while not answered:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            data, _ = sock.recvfrom(65535)
            try:
                if len(data) < 4 or data[0:2] != b"\x00\x00" or data[2] != 0:
                    raise ValueError("bad header")
                source, at = decode_address(data, 3)
            except (ValueError, IndexError):
                result["corrupt"].append(seq)
                continue
            body = data[at:]
            if source not in result["sources"]:
                result["sources"].append(source)
            if not body or body[0] != seq:
                result["late"].append(body[0] if body else -1)
                continue
            if body != out:
                result["corrupt"].append(seq)
                continue
            result["received"] += 1
            answered = True
        if not answered:
            result["lost"].append(seq)
        seq += 1
    return result, seq


def main():
    p = argparse.ArgumentParser(description="SOCKS5 UDP client")
    p.add_argument("--proxy", default="127.0.0.1:1086")
    p.add_argument("--no-associate", action="store_true")
    p.add_argument("--close-tcp", action="store_true")
    p.add_argument("--timeout", type=float, default=3.0)
    p.add_argument("--bind")
    p.add_argument("--sizes", default="1")
    p.add_argument("--target", action="append", required=True)
    args = p.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    proxy_host, proxy_port = split_host_port(args.proxy)

    tcp, bound = None, None
    relay = (proxy_host, proxy_port)
    if not args.no_associate:
        tcp, bound, relay = associate(proxy_host, proxy_port, args.timeout)
        if args.close_tcp:
            tcp.close()
            tcp = None
    family = socket.AF_INET6 if ":" in relay[0] else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    if args.bind:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(split_host_port(args.bind))
    results, seq = [], 0
    for target in args.target:
        result, seq = exchange(sock, relay, target, sizes, seq, args.timeout)
        results.append(result)
    sock.close()
    if tcp is not None:
        tcp.close()
    print(json.dumps({"bound": bound, "targets": results}, separators=(",", ":")))


if __name__ == "__main__":
    main()
