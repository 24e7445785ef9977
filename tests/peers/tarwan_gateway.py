#!/usr/bin/python3
"""Tarwan test gateway: the gateway side of the tarwan tunnel, written from
the message format alone, for the tests.

    tarwan_gateway.py --user NAME --password TEXT [--salt TEXT]
                      [--listen ADDR:PORT] [--constant HEX4]
                      [--tunnel-ip A.B.C.D] [--router-ip A.B.C.D] [--mtu N]
                      [--tun NAME | --reflect] [--ready-file FILE]
                      [--control-file FILE] [--set JSON ...]

Wire format. Every UDP datagram is one message: type (1), mode (1), session
tag (2), session id (4); control messages then carry a 16-byte digest,
MD5(header || the 2-byte digest constant, --constant, default a51e), and a
list of attributes {type (1), length of the whole item (1), value}.
  19 login (client): attributes 3 MTU (u16 BE), 1 user name (at most 253
     bytes), 2 password block, 8 data method. The block is AES-128 (one
     block) of the password's first 16 bytes, zero-padded, under
     MD5(constant || whole user name || salt).
  18 OPENACK: 3 MTU, 4 tunnel address, 5 address list, 6 router address,
     8 data method; the header carries the new session's tag and id.
  17 reject: attribute 16 with the text (or the bare text).
  20 / 25 data, 24 / 32 ciphered data: header, then the IPv4 packet; xor
     uses the first 8 bytes of MD5(user || password) as a repeating key, aes
     that digest as an AES-128 key on each 16-byte block (ECB) of the packet
     padded with zeros to whole blocks.
  21 echo request (digest, u64 LE timestamp, three u32 LE round trips),
     answered with 22 (digest, the timestamp).
  23 close: header and digest (24 bytes) or the bare header (8 bytes).
  34 fragment: id (u32 BE), word (u32 LE: bit 0 second half, bits 15..25
     the length), the bytes.

Data from a client goes to the TUN device --tun (opened IFF_TUN|IFF_NO_PI,
given --router-ip/24 and brought up here; the namespace's routes and
forwarding are the test's business), and packets the device gives for a
session's tunnel address go to that session. --reflect instead sends every
IPv4 packet back to its session with source and destination swapped.

Live settings: the JSON object of each --set, and of every line written to
--control-file (write a temporary file and rename it; polled every 20 ms,
removed once read), updates these (defaults in brackets):
  silent [false]          drop every datagram, answer nothing
  reject [null]           answer logins with this reject text
  reject_bare [false]     ... as the bare body instead of attribute 16
  answer_nth [0]          answer only the n-th login from now on (0: all)
  new_address [false]     each login after the first gets the next address
  max_sessions [0]        reject a login over this many live sessions of
                          the user with "NO_ENTRY maximum access users" (0: no limit)
  wrong_session [false]   what goes to clients carries another session tag
  garbage [0]             send this many garbage datagrams before each answer
  openack_omit [[]]       attribute types left out of the OPENACK
  openack_mtu [--mtu]     the OPENACK's attribute 3 (null: none)
  openack_extra [""]      hex bytes appended to the OPENACK's attributes
  method [null]           data method granted (null: the requested one)
  echo [true]             answer echo requests
  echo_extra [0]          bytes added after an echo reply's timestamp
  down_plain [20]         type of plain data to clients (20 or 25)
  down_ciphered [24]      type of ciphered data to clients (24 or 32)
  fragment [null]         split packets to clients in two fragments:
                          "in-order", "reversed", "delayed" (second half
                          after fragment_delay_ms), "same-id" (every packet
                          uses fragment id 7)
  fragment_over [0]       only packets longer than this are split
  fragment_delay_ms [150]
  fragment_ciphered [false]  split the enciphered packet, not the clear one
An object with "action" acts once: "close" (size 8 or 24) closes every live
session with a close message; "send" (hex) sends raw bytes to the latest
client; "reset" puts every setting back to its default; "stats" logs the
counters.

Log lines on stdout, flushed: "tarwan-gateway ready ADDR:PORT" (and PORT in
--ready-file), "login N from ADDR user=U mode=H/M (header and attribute 8) mtu=T
attrs=LIST: RESULT",
"openack session=TAGID tunnel=IP method=M", "reject sent: TEXT", "echo
session=TAGID", "close from client session=TAGID", "close sent
session=TAGID size=S", "drop: REASON", "control: JSON", "stats JSON".
"""

import argparse
import fcntl
import hashlib
import ipaddress
import json
import os
import secrets
import selectors
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

REJECT, OPENACK, LOGIN, DATA, ECHO_REQ, ECHO_REPLY, CLOSE, CDATA = range(17, 25)
GW_DATA, GW_CDATA, FRAGMENT = 25, 32, 34

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000

DEFAULTS = {
    "silent": False, "reject": None, "reject_bare": False, "answer_nth": 0,
    "new_address": False, "max_sessions": 0, "wrong_session": False,
    "garbage": 0, "openack_omit": [], "openack_mtu": "default",
    "openack_extra": "", "method": None, "echo": True, "echo_extra": 0,
    "down_plain": DATA, "down_ciphered": CDATA, "fragment": None,
    "fragment_over": 0, "fragment_delay_ms": 150, "fragment_ciphered": False,
}


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def attributes(body):
    """The (type, value) items of an attribute list, up to the first bad one."""
    out, i = [], 0
    while len(body) - i >= 2:
        t, n = body[i], body[i + 1]
        if n < 2 or n > len(body) - i:
            break
        out.append((t, body[i + 2:i + n]))
        i += n
    return out


def attr(t, value):
    return bytes([t, len(value) + 2]) + value


def checksum(header):
    s = 0
    for i in range(0, len(header), 2):
        s += (header[i] << 8) | header[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4_total(packet):
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    total = struct.unpack(">H", packet[2:4])[0]
    return total if 20 <= total <= len(packet) else None


class PacketCipher:
    def __init__(self, mode, user, password):
        self.mode = mode
        self.key = md5(user, password)

    def seal(self, packet):
        if self.mode == 1:
            return bytes(b ^ self.key[i % 8] for i, b in enumerate(packet))
        if self.mode == 2:
            pad = (-len(packet)) % 16
            return ecb(self.key, packet + bytes(pad), True)
        return packet

    def open(self, payload):
        if self.mode == 1:
            return bytes(b ^ self.key[i % 8] for i, b in enumerate(payload))
        if self.mode == 2:
            if len(payload) % 16:
                return None
            return ecb(self.key, payload, False)
        return payload


class Session:
    def __init__(self, tag, sid, client, mode, tunnel_ip, cipher):
        self.tag, self.sid, self.client = tag, sid, client
        self.mode, self.tunnel_ip, self.cipher = mode, tunnel_ip, cipher

    @property
    def key(self):
        return self.tag + self.sid

    def name(self):
        return self.key.hex()


class Gateway:
    def __init__(self, args):
        self.args = args
        self.user = args.user.encode()
        self.password = args.password.encode()
        self.salt = args.salt.encode()
        self.constant = bytes.fromhex(args.constant)
        self.opts = dict(DEFAULTS)
        self.sessions = {}
        self.logins = 0
        self.nth_count = 0
        self.next_ip = int(ipaddress.IPv4Address(args.tunnel_ip))
        self.address_given = False
        self.latest_client = None
        self.fragment_id = 1
        self.pending = []  # (due, datagram, client)
        self.stats = {"logins": 0, "openacks": 0, "rejects": 0, "echoes": 0,
                      "closes_from_client": 0, "data_up": 0, "bytes_up": 0,
                      "data_down": 0, "bytes_down": 0, "fragments_down": 0,
                      "dropped": 0}
        host, port = args.listen.rsplit(":", 1)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.sock.bind((host.strip("[]"), int(port)))
        self.sock.setblocking(False)
        self.tun = None
        if args.tun:
            self.tun = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
            fcntl.ioctl(self.tun, TUNSETIFF,
                        struct.pack("16sH", args.tun.encode(), IFF_TUN | IFF_NO_PI))
            for argv in (["ip", "addr", "add", args.router_ip + "/24", "dev", args.tun],
                         ["ip", "link", "set", args.tun, "mtu", "1500", "up"]):
                subprocess.run(argv, check=True)

    # ------------------------------------------------------------ messages

    def digest(self, header):
        return md5(header, self.constant)

    def header(self, t, s):
        tag = s.tag
        if self.opts["wrong_session"]:
            tag = bytes([tag[0] ^ 0xFF, tag[1]])
        return bytes([t, s.mode]) + tag + s.sid

    def control(self, t, s, body=b""):
        h = self.header(t, s)
        return h + self.digest(h) + body

    def send(self, datagram, client):
        try:
            self.sock.sendto(datagram, client)
        except OSError as e:
            log("drop: send failed: %s" % e)

    def send_garbage(self, client):
        for _ in range(self.opts["garbage"]):
            self.send(secrets.token_bytes(secrets.randbelow(40) + 1), client)

    def reject(self, text, client):
        bare = self.opts["reject_bare"]
        h = bytes([REJECT, 0]) + bytes(6)
        body = text.encode() if bare else attr(16, text.encode())
        self.send_garbage(client)
        self.send(h + self.digest(h) + body, client)
        self.stats["rejects"] += 1
        log("reject sent: %s" % text)

    # ------------------------------------------------------------ login

    def on_login(self, d, client):
        self.logins += 1
        self.stats["logins"] += 1
        n = self.logins
        if len(d) < 24 or d[8:24] != self.digest(d[:8]):
            log("login %d from %s: bad digest" % (n, client))
            return
        items = attributes(d[24:])
        order = ",".join(str(t) for t, _ in items)
        got = dict(items)
        mtu = struct.unpack(">H", got.get(3, b"\0\0"))[0]
        mode = got.get(8, b"\xff")[0]
        user = got.get(1, b"")
        head = "login %d from %s:%d user=%s mode=%d/%d mtu=%d attrs=%s" % (
            n, client[0], client[1], user.decode(errors="replace"), d[1], mode, mtu, order)
        if self.opts["answer_nth"]:
            self.nth_count += 1
            if self.nth_count != self.opts["answer_nth"]:
                log(head + ": ignored")
                return
        if self.opts["reject"] is not None:
            log(head + ": rejected")
            self.reject(self.opts["reject"], client)
            return
        if user != self.user[:253]:
            log(head + ": bad user")
            self.reject("E_NAME invalid username", client)
            return
        key = md5(self.constant, self.user, self.salt)
        block = got.get(2, b"")
        plain = self.password[:16].ljust(16, b"\0")
        if len(block) != 16 or ecb(key, block, False) != plain:
            log(head + ": bad password")
            self.reject("E_PASS invalid password", client)
            return
        live = [s for s in self.sessions.values()]
        if self.opts["max_sessions"] and len(live) >= self.opts["max_sessions"]:
            log(head + ": too many sessions")
            self.reject("NO_ENTRY maximum access users", client)
            return
        log(head + ": ok")
        self.open_session(mode, mtu, client)

    def open_session(self, requested, mtu, client):
        if self.opts["new_address"] and self.address_given:
            self.next_ip += 1
        self.address_given = True
        tunnel_ip = ipaddress.IPv4Address(self.next_ip)
        method = requested if self.opts["method"] is None else self.opts["method"]
        omit = set(self.opts["openack_omit"])
        s = Session(secrets.token_bytes(2), secrets.token_bytes(4), client,
                    method if 8 not in omit else 0, tunnel_ip,
                    None)
        s.cipher = PacketCipher(s.mode, self.user, self.password)
        for old in [o for o in self.sessions.values() if o.tunnel_ip == tunnel_ip]:
            del self.sessions[old.key]
        self.sessions[s.key] = s
        router = ipaddress.IPv4Address(self.args.router_ip)
        ack_mtu = self.args.mtu if self.opts["openack_mtu"] == "default" else self.opts["openack_mtu"]
        body = b""
        if ack_mtu is not None and 3 not in omit:
            body += attr(3, struct.pack(">H", ack_mtu))
        if 4 not in omit:
            body += attr(4, tunnel_ip.packed)
        if 5 not in omit:
            body += attr(5, tunnel_ip.packed + router.packed)
        if 6 not in omit:
            body += attr(6, router.packed)
        if 8 not in omit:
            body += attr(8, bytes([method & 0xFF]))
        body += bytes.fromhex(self.opts["openack_extra"])
        self.send_garbage(client)
        h = bytes([OPENACK, s.mode]) + s.tag + s.sid
        self.send(h + self.digest(h) + body, client)
        self.stats["openacks"] += 1
        log("openack session=%s tunnel=%s method=%d" % (s.name(), tunnel_ip, method))

    # ------------------------------------------------------------ session traffic

    def session_of(self, d, client):
        s = self.sessions.get(d[2:8])
        if s is None:
            self.stats["dropped"] += 1
            log("drop: type %d for unknown session %s" % (d[0], d[2:8].hex()))
            return None
        s.client = client
        return s

    def on_datagram(self, d, client):
        self.latest_client = client
        if self.opts["silent"]:
            return
        if len(d) < 8:
            log("drop: %d bytes" % len(d))
            return
        t = d[0]
        if t == LOGIN:
            self.on_login(d, client)
        elif t == ECHO_REQ:
            s = self.session_of(d, client)
            if s is None or len(d) < 44 or d[8:24] != self.digest(d[:8]):
                return
            self.stats["echoes"] += 1
            log("echo session=%s" % s.name())
            if self.opts["echo"]:
                self.send_garbage(client)
                self.send(self.control(ECHO_REPLY, s, d[24:32] + bytes(self.opts["echo_extra"])),
                          client)
        elif t == CLOSE:
            s = self.session_of(d, client)
            if s is None:
                return
            if len(d) != 8 and (len(d) < 24 or d[8:24] != self.digest(d[:8])):
                log("drop: close with a bad digest")
                return
            del self.sessions[s.key]
            self.stats["closes_from_client"] += 1
            log("close from client session=%s" % s.name())
        elif t in (DATA, CDATA):
            s = self.session_of(d, client)
            if s is None:
                return
            packet = d[8:] if t == DATA else s.cipher.open(d[8:])
            total = ipv4_total(packet) if packet is not None else None
            if total is None:
                self.stats["dropped"] += 1
                log("drop: data that is no IPv4 packet")
                return
            self.stats["data_up"] += 1
            self.stats["bytes_up"] += total
            self.from_client(packet[:total], s)
        else:
            log("drop: type %d" % t)

    def from_client(self, packet, s):
        if self.tun is not None:
            try:
                os.write(self.tun, packet)
            except OSError as e:
                log("drop: tun write: %s" % e)
        elif self.args.reflect:
            p = bytearray(packet)
            p[12:16], p[16:20] = packet[16:20], packet[12:16]
            hl = (p[0] & 15) * 4
            p[10:12] = b"\0\0"
            p[10:12] = struct.pack(">H", checksum(p[:hl]))
            self.to_client(bytes(p), s)

    def to_client(self, packet, s):
        o = self.opts
        self.stats["data_down"] += 1
        self.stats["bytes_down"] += len(packet)
        if o["fragment"] and len(packet) > o["fragment_over"]:
            self.send_fragments(packet, s)
            return
        if s.mode == 0:
            self.send(self.header(o["down_plain"], s) + packet, s.client)
        else:
            self.send(self.header(o["down_ciphered"], s) + s.cipher.seal(packet), s.client)

    def send_fragments(self, packet, s):
        o = self.opts
        body = s.cipher.seal(packet) if o["fragment_ciphered"] else packet
        half = len(body) // 2
        if o["fragment"] == "same-id":
            fid = 7
        else:
            fid = self.fragment_id
            self.fragment_id += 1
        halves = []
        for second, part in ((0, body[:half]), (1, body[half:])):
            word = second | (len(part) << 15)
            halves.append(self.header(FRAGMENT, s) + struct.pack(">I", fid) +
                          struct.pack("<I", word) + part)
        self.stats["fragments_down"] += 2
        if o["fragment"] == "reversed":
            halves.reverse()
        self.send(halves[0], s.client)
        if o["fragment"] == "delayed":
            due = time.monotonic() + o["fragment_delay_ms"] / 1000
            self.pending.append((due, halves[1], s.client))
        else:
            self.send(halves[1], s.client)

    def on_tun(self):
        while True:
            try:
                packet = os.read(self.tun, 65536)
            except BlockingIOError:
                return
            if len(packet) < 20 or packet[0] >> 4 != 4:
                continue
            dst = ipaddress.IPv4Address(packet[16:20])
            for s in list(self.sessions.values())[::-1]:
                if s.tunnel_ip == dst:
                    self.to_client(packet, s)
                    break

    # ------------------------------------------------------------ control

    def apply(self, change):
        log("control: %s" % json.dumps(change, sort_keys=True))
        action = change.get("action")
        if action == "close":
            size = change.get("size", 24)
            for s in list(self.sessions.values()):
                h = self.header(CLOSE, s)
                self.send(h if size == 8 else h + self.digest(h), s.client)
                log("close sent session=%s size=%d" % (s.name(), size))
            self.sessions.clear()
        elif action == "send":
            if self.latest_client:
                self.send(bytes.fromhex(change["hex"]), self.latest_client)
        elif action == "reset":
            self.opts = dict(DEFAULTS)
            self.nth_count = 0
        elif action == "stats":
            log("stats " + json.dumps(self.stats, sort_keys=True))
        else:
            for k, v in change.items():
                if k not in DEFAULTS:
                    log("control: unknown setting %s" % k)
                    continue
                self.opts[k] = v
                if k == "answer_nth":
                    self.nth_count = 0

    def poll_control(self):
        path = self.args.control_file
        if not path:
            return
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return
        os.unlink(path)
        for line in text.splitlines():
            if line.strip():
                self.apply(json.loads(line))

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ, "udp")
        if self.tun is not None:
            sel.register(self.tun, selectors.EVENT_READ, "tun")
        host, port = self.sock.getsockname()[:2]
        if self.args.ready_file:
            tmp = self.args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % port)
            os.rename(tmp, self.args.ready_file)
        log("tarwan-gateway ready %s:%d" % (host, port))
        next_control = 0.0
        while True:
            now = time.monotonic()
            timeout = 0.02
            if self.pending:
                timeout = max(0.0, min(timeout, min(p[0] for p in self.pending) - now))
            for key, _ in sel.select(timeout):
                if key.data == "udp":
                    for _ in range(256):
                        try:
                            d, client = self.sock.recvfrom(65536)
                        except BlockingIOError:
                            break
                        self.on_datagram(d, client)
                else:
                    self.on_tun()
            now = time.monotonic()
            due = [p for p in self.pending if p[0] <= now]
            self.pending = [p for p in self.pending if p[0] > now]
            for _, d, client in due:
                self.send(d, client)
            if now >= next_control:
                next_control = now + 0.02
                self.poll_control()


def main():
    p = argparse.ArgumentParser(description="tarwan test gateway")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--salt", default="")
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--constant", default="a51e")
    p.add_argument("--tunnel-ip", default="10.77.0.2")
    p.add_argument("--router-ip", default="10.77.0.1")
    p.add_argument("--mtu", type=int, default=1400)
    p.add_argument("--tun")
    p.add_argument("--reflect", action="store_true")
    p.add_argument("--ready-file")
    p.add_argument("--control-file")
    p.add_argument("--set", action="append", default=[])
    args = p.parse_args()
    gw = Gateway(args)
    for change in args.set:
        gw.apply(json.loads(change))
    try:
        gw.run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
