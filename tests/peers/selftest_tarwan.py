#!/usr/bin/python3
"""Runs tarwan_gateway.py and drives it with a small client written here from
the message format alone: logins (digest and password block), the OPENACK
with each attribute and its variants, rejects as attribute 16 or bare text,
data both ways for none, xor and aes, fragment halves, echo replies, closes
of 8 and 24 bytes, and every switch. As root it also runs the gateway in a
namespace of its own with a TUN device, the kernel forwarding to a UDP echo
in a second namespace."""

import hashlib
import ipaddress
import json
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY = os.path.join(HERE, "tarwan_gateway.py")
UDP_ECHO = os.path.join(HERE, "udp_echo.py")
CONSTANT = bytes.fromhex("a51e")
USER, PASSWORD, SALT = b"alice", b"pw-0123456789abcdef-long", b"s4lt"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def aes(key, data, encrypt=True):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def items(body):
    out, i = [], 0
    while len(body) - i >= 2 and 2 <= body[i + 1] <= len(body) - i:
        out.append((body[i], body[i + 2:i + body[i + 1]]))
        i += body[i + 1]
    return out


def login_request(user=USER, password=PASSWORD, salt=SALT, mtu=1400, mode=1, constant=CONSTANT):
    h = bytes([19, mode]) + bytes(6)
    block = aes(md5(constant, user, salt), password[:16].ljust(16, b"\0"))
    body = (bytes([3, 4]) + struct.pack(">H", mtu) + bytes([1, len(user[:253]) + 2]) +
            user[:253] + bytes([2, 18]) + block + bytes([8, 3, mode]))
    return h + md5(h, constant) + body


def ipv4_udp(src, dst, payload, sport=4000, dport=7):
    total = 28 + len(payload)
    h = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 17, 0,
                              ipaddress.IPv4Address(src).packed,
                              ipaddress.IPv4Address(dst).packed))
    s = sum(struct.unpack(">10H", h))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    h[10:12] = struct.pack(">H", ~s & 0xFFFF)
    return bytes(h) + struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload


class Client:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect((host, port))
        self.sock.settimeout(2)
        self.session = None
        self.mode = 0
        self.key = md5(USER, PASSWORD)

    def send(self, d):
        self.sock.send(d)

    def recv(self, timeout=2):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def recv_control(self, timeout=2, types=(17, 18, 22, 23)):
        """The next datagram of one of these types, 24 bytes or more, whose
        digest matches."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            d = self.recv(max(0.01, end - time.monotonic()))
            if d and len(d) >= 24 and d[0] in types and d[8:24] == md5(d[:8], CONSTANT):
                return d
        return None

    def login(self, mode=1, **kw):
        self.send(login_request(mode=mode, **kw))
        d = self.recv_control(types=(17, 18))
        check(d is not None, "no answer to the login")
        if d[0] == 18:
            self.session = d[2:8]
            got = dict(items(d[24:]))
            self.mode = got.get(8, b"\0")[0]
        return d

    def header(self, t):
        return bytes([t, self.mode]) + self.session

    def seal(self, packet):
        if self.mode == 1:
            return bytes(b ^ self.key[i % 8] for i, b in enumerate(packet))
        if self.mode == 2:
            return aes(self.key, packet + bytes(-len(packet) % 16))
        return packet

    def open(self, payload):
        if self.mode == 1:
            return self.seal(payload)
        if self.mode == 2:
            return aes(self.key, payload, False)
        return payload

    def send_packet(self, packet):
        self.send(self.header(24 if self.mode else 20) + self.seal(packet))

    def echo(self, stamp):
        h = self.header(21)
        self.send(h + md5(h, CONSTANT) + struct.pack("<QIII", stamp, 1, 2, 3))

    def close(self, size=24):
        h = self.header(23)
        self.send(h if size == 8 else h + md5(h, CONSTANT))


class Gateway:
    def __init__(self, tmp, *extra, netns=None):
        self.tmp = tmp
        self.control_file = os.path.join(tmp, "control")
        self.log_path = os.path.join(tmp, "gateway-%d.log" % secrets.randbelow(1 << 30))
        ready = os.path.join(tmp, "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        argv = [sys.executable, GATEWAY, "--user", USER.decode(), "--password",
                PASSWORD.decode(), "--salt", SALT.decode(), "--ready-file", ready,
                "--control-file", self.control_file] + list(extra)
        if netns:
            argv = ["ip", "netns", "exec", netns] + argv
        self.proc = subprocess.Popen(argv, stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT)
        for _ in range(500):
            if os.path.exists(ready):
                break
            check(self.proc.poll() is None, "gateway ended: " + self.log())
            time.sleep(0.01)
        self.port = int(open(ready).read())

    def log(self):
        return open(self.log_path).read()

    def wait_log(self, needle, timeout=3):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if needle in self.log():
                return True
            time.sleep(0.01)
        return False

    def set(self, **change):
        marker = "control: " + json.dumps(change, sort_keys=True)
        count = self.log().count(marker)
        tmp = self.control_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(json.dumps(change) + "\n")
        os.rename(tmp, self.control_file)
        end = time.monotonic() + 3
        while self.log().count(marker) == count:
            check(time.monotonic() < end, "control not taken: %r" % change)
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# ------------------------------------------------------------ cases

def test_login_and_openack(gw):
    for mode in (0, 1, 2):
        c = Client(gw.port)
        d = c.login(mode=mode)
        check(d[0] == 18 and d[1] == mode, "OPENACK for mode %d: %r" % (mode, d[:2]))
        got = items(d[24:])
        check([t for t, _ in got] == [3, 4, 5, 6, 8], "attributes %r" % got)
        a = dict(got)
        check(a[3] == struct.pack(">H", 1400), "mtu")
        check(a[4] == bytes([10, 77, 0, 2]) and a[6] == bytes([10, 77, 0, 1]), "addresses")
        check(a[8] == bytes([mode]), "method")
    check(gw.wait_log("user=alice mode=2/2 mtu=1400 attrs=3,1,2,8: ok"), "login line")
    # A name over 253 bytes is cut in attribute 1; the block's key covers it all.
    long_user = b"u" * 300
    gw_long = Gateway(gw.tmp, "--user", long_user.decode(), "--listen", "127.0.0.1:0")
    try:
        c = Client(gw_long.port)
        d = c.login(user=long_user)
        check(d[0] == 18, "long user name refused")
    finally:
        gw_long.stop()


def test_rejects(gw):
    c = Client(gw.port)
    d = c.login(password=b"wrong")
    check(d[0] == 17 and items(d[24:]) == [(16, b"E_PASS invalid password")], "bad password")
    d = c.login(user=b"bob")
    check(items(d[24:]) == [(16, b"E_NAME invalid username")], "bad user")
    d = c.login(salt=b"other")
    check(d[0] == 17, "a wrong salt changes the block")
    gw.set(reject="account disabled")
    check(items(c.login()[24:]) == [(16, b"account disabled")], "reject text")
    gw.set(reject_bare=True)
    check(c.login()[24:] == b"account disabled", "bare reject")
    gw.set(reject=None, reject_bare=False)
    # A login whose digest is wrong gets nothing.
    bad = bytearray(login_request())
    bad[9] ^= 1
    c.send(bytes(bad))
    check(c.recv(0.3) is None, "answer to a bad digest")
    check(gw.wait_log("bad digest"), "bad digest line")


def test_openack_variants(gw):
    c = Client(gw.port)
    gw.set(openack_omit=[6, 8], openack_mtu=576)
    d = c.login(mode=2)
    check([t for t, _ in items(d[24:])] == [3, 4, 5] and d[1] == 0, "omitted 6 and 8")
    check(dict(items(d[24:]))[3] == struct.pack(">H", 576), "mtu 576")
    # An attribute 4 of length 5, then an item of length 1 that ends the list.
    gw.set(openack_omit=[], openack_mtu=None, openack_extra="04050a0000 0801 06060a000009")
    got = items(c.login()[24:])
    check([t for t, _ in got] == [4, 5, 6, 8, 4] and len(got[-1][1]) == 3,
          "no mtu, a short attribute 4: %r" % got)
    check(d[2:8] != c.session, "each login gets its own session")
    gw.set(openack_extra="0803 03")
    check(items(c.login()[24:])[-1] == (8, b"\x03"), "method 3 appended")
    gw.set(openack_extra="", method=0)
    check(c.login(mode=2)[1] == 0, "granted method overrides")
    gw.set(method=None)


def packet_round_trip(c, payload, expect_type):
    p = ipv4_udp("10.77.0.2", "192.0.2.9", payload)
    c.send_packet(p)
    d = c.recv()
    check(d is not None, "no packet back")
    check(d[0] == expect_type and d[2:8] == c.session, "type %d, expected %d" % (d[0], expect_type))
    back = c.open(d[8:])
    check(back[12:16] == p[16:20] and back[16:20] == p[12:16], "addresses swapped")
    check(back[20:20 + len(p) - 20] == p[20:], "payload back")
    if c.mode == 2:
        check(len(d) - 8 == len(p) + (-len(p) % 16), "aes padding")
    else:
        check(len(d) == 8 + len(p), "no padding")


def test_data(gw):
    for mode, plain, ciphered in ((0, 20, 24), (1, 20, 24), (2, 20, 24)):
        c = Client(gw.port)
        c.login(mode=mode)
        for n in (0, 1, 100, 1372):
            packet_round_trip(c, os.urandom(n), ciphered if mode else plain)
    gw.set(down_plain=25, down_ciphered=32)
    for mode in (0, 2):
        c = Client(gw.port)
        c.login(mode=mode)
        packet_round_trip(c, b"x" * 33, 32 if mode else 25)
    gw.set(down_plain=20, down_ciphered=24)
    # Ciphered data under aes that is not whole blocks is dropped.
    c = Client(gw.port)
    c.login(mode=2)
    c.send(c.header(24) + bytes(33))
    check(gw.wait_log("drop: data that is no IPv4 packet"), "aes remainder")
    check(c.recv(0.2) is None, "answer to undecipherable data")


def fragments(c, count=2, timeout=1):
    out = []
    while len(out) < count:
        d = c.recv(timeout)
        check(d is not None, "missing fragment (%d of %d)" % (len(out), count))
        check(d[0] == 34, "type %d" % d[0])
        fid = struct.unpack(">I", d[8:12])[0]
        word = struct.unpack("<I", d[12:16])[0]
        n = (word >> 15) & 0x7FF
        out.append((fid, word & 1, d[16:16 + n], time.monotonic()))
    return out


def test_fragments(gw):
    c = Client(gw.port)
    c.login(mode=2)
    p = ipv4_udp("10.77.0.2", "192.0.2.9", os.urandom(301))
    expected = bytearray(p)
    expected[12:16], expected[16:20] = p[16:20], p[12:16]
    gw.set(fragment="in-order")
    c.send_packet(p)
    (i1, s1, b1, _), (i2, s2, b2, _) = fragments(c)
    check(i1 == i2 and (s1, s2) == (0, 1), "in order")
    check((b1 + b2)[20:] == p[20:] and (b1 + b2)[12:16] == p[16:20], "halves join in the clear")
    c.send_packet(p)
    (j1, s1, _, _), (j2, s2, _, _) = fragments(c)
    check(j1 == j2 != i1 and (s1, s2) == (0, 1), "next id")
    gw.set(fragment="reversed")
    c.send_packet(p)
    (_, s1, _, _), (_, s2, _, _) = fragments(c)
    check((s1, s2) == (1, 0), "reversed")
    gw.set(fragment="delayed", fragment_delay_ms=150)
    c.send_packet(p)
    (_, _, _, t1), (_, _, _, t2) = fragments(c)
    check(t2 - t1 >= 0.1, "delayed by %.3f" % (t2 - t1))
    gw.set(fragment="same-id", fragment_delay_ms=150)
    c.send_packet(p)
    c.send_packet(p)
    check({f[0] for f in fragments(c, 4)} == {7}, "id reused")
    gw.set(fragment="in-order", fragment_ciphered=True)
    c.send_packet(p)
    (_, _, b1, _), (_, _, b2, _) = fragments(c)
    check(len(b1 + b2) % 16 == 0 and c.open(b1 + b2)[20:len(p)] == p[20:], "ciphered halves")
    gw.set(fragment_over=400, fragment_ciphered=False)
    c.send_packet(p)
    d = c.recv()
    check(d[0] == 24, "short packet not split")
    gw.set(fragment=None, fragment_over=0)


def test_echo_and_close(gw):
    c = Client(gw.port)
    c.login()
    c.echo(0x0102030405060708)
    d = c.recv_control()
    check(d[0] == 22 and len(d) == 32 and d[2:8] == c.session, "echo reply")
    check(struct.unpack("<Q", d[24:32])[0] == 0x0102030405060708, "timestamp echoed")
    gw.set(echo_extra=8)
    c.echo(5)
    check(len(c.recv_control()) == 40, "echo reply with more bytes")
    gw.set(echo=False, echo_extra=0)
    c.echo(6)
    check(c.recv(0.3) is None, "echo answered while off")
    gw.set(echo=True)
    for size in (24, 8):
        c.login()
        name = c.session.hex()
        c.close(size)
        check(gw.wait_log("close from client session=%s" % name), "close %d" % size)
        c.echo(7)
        check(c.recv(0.3) is None, "echo answered after close")
    for size in (8, 24):
        c.login()
        gw.set(action="close", size=size)
        d = c.recv()
        check(d is not None and len(d) == size and d[0] == 23 and d[2:8] == c.session,
              "gateway close %d" % size)


def test_switches(gw):
    c = Client(gw.port)
    gw.set(silent=True)
    c.send(login_request())
    check(c.recv(0.4) is None, "silent gateway answered")
    gw.set(silent=False, answer_nth=3)
    for _ in range(2):
        c.send(login_request())
        check(c.recv(0.3) is None, "answered before the third")
    check(c.login()[0] == 18, "third login answered")
    gw.set(answer_nth=0, new_address=True)
    first = dict(items(c.login()[24:]))[4]
    second = dict(items(c.login()[24:]))[4]
    check(first != second and second[3] == first[3] + 1, "new address %r %r" % (first, second))
    gw.set(new_address=False, wrong_session=True)
    c.login()
    c.echo(1)
    d = c.recv_control()
    check(d[0] == 22 and d[2:8] != c.session, "wrong session tag")
    gw.set(wrong_session=False, garbage=3)
    c.send(login_request())
    got = [c.recv() for _ in range(4)]
    check(sum(1 for d in got if d and len(d) >= 24 and d[0] == 18 and
              d[8:24] == md5(d[:8], CONSTANT)) == 1, "garbage around the OPENACK")
    gw.set(garbage=0)
    gw.set(action="send", hex="ffee")
    check(c.recv() == b"\xff\xee", "raw send")
    # One session per account: a second login is refused until the first closes.
    gw.set(action="close", size=24)
    c.recv(0.3)
    gw.set(max_sessions=1)
    c.login()
    d = c.login()
    check(d[0] == 17 and b"NO_ENTRY" in d, "second session refused")
    c.login()  # still the first session's tag
    gw.set(max_sessions=0)


def test_tun(tmp):
    """The gateway in namespace gw with its TUN device; a UDP echo in target,
    reached through a veth pair with the kernel forwarding."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("skip tun: needs root")
        return
    tag = "%d" % os.getpid()
    gw_ns, target_ns = "twgw-" + tag, "twtg-" + tag
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True)  # noqa: E731
    run("ip", "netns", "add", gw_ns)
    run("ip", "netns", "add", target_ns)
    echo = gw = None
    try:
        for ns in (gw_ns, target_ns):
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", "twv0-" + tag[-5:], "netns", gw_ns, "type", "veth",
            "peer", "name", "twv1-" + tag[-5:], "netns", target_ns)
        run("ip", "-n", gw_ns, "addr", "add", "10.78.0.1/24", "dev", "twv0-" + tag[-5:])
        run("ip", "-n", gw_ns, "link", "set", "twv0-" + tag[-5:], "up")
        run("ip", "-n", target_ns, "addr", "add", "10.78.0.2/24", "dev", "twv1-" + tag[-5:])
        run("ip", "-n", target_ns, "link", "set", "twv1-" + tag[-5:], "up")
        run("ip", "-n", target_ns, "route", "add", "10.77.0.0/24", "via", "10.78.0.1")
        run("ip", "netns", "exec", gw_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        echo = subprocess.Popen(["ip", "netns", "exec", target_ns, sys.executable, UDP_ECHO,
                                 "--listen", "10.78.0.2:7007"], stdout=subprocess.PIPE)
        check(b"ready" in echo.stdout.readline(), "udp echo")
        gw = Gateway(tmp, "--tun", "tw0", "--listen", "0.0.0.0:0", netns=gw_ns)
        # The test client reaches the gateway's namespace from inside it.
        result = subprocess.run(["ip", "netns", "exec", gw_ns, sys.executable, __file__,
                                 "--tun-client", str(gw.port)], capture_output=True, text=True)
        check(result.returncode == 0, "tun client: " + result.stdout + result.stderr)
    finally:
        if gw:
            gw.stop()
        if echo:
            echo.terminate()
            echo.wait()
        subprocess.run(["ip", "netns", "del", gw_ns])
        subprocess.run(["ip", "netns", "del", target_ns])


def tun_client(port):
    for mode in (0, 1, 2):
        c = Client(port)
        c.login(mode=mode)
        payload = b"through the tunnel %d" % mode
        c.send_packet(ipv4_udp("10.77.0.2", "10.78.0.2", payload, 5000 + mode, 7007))
        d = c.recv(3)
        check(d is not None, "no echo through the tun (mode %d)" % mode)
        back = c.open(d[8:])
        check(back[12:16] == bytes([10, 78, 0, 2]) and back[28:28 + len(payload)] == payload,
              "echoed packet %r" % back[:40])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--tun-client":
        tun_client(int(sys.argv[2]))
        return 0
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        gw = Gateway(tmp, "--reflect")
        try:
            for case in (test_login_and_openack, test_rejects, test_openack_variants, test_data,
                         test_fragments, test_echo_and_close, test_switches):
                try:
                    gw.set(action="reset")
                    case(gw)
                    print("ok   %s" % case.__name__)
                except Fail as e:
                    failures += 1
                    print("FAIL %s: %s" % (case.__name__, e))
        finally:
            gw.stop()
        if failures:
            print(gw.log()[-3000:])
        try:
            test_tun(tmp)
            print("ok   test_tun")
        except Fail as e:
            failures += 1
            print("FAIL test_tun: %s" % e)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
