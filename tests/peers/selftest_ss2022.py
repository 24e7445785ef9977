#!/usr/bin/python3
"""Runs ss2022_server.py on loopback and drives it with a small client written
here from the wire formats alone (its own framing, its own HChaCha20 built on
the library's ChaCha20 keystream), for every method, over TCP and UDP, with
identity headers, server-side rejections and every fault switch."""

import base64
import os
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blake3_py  # noqa: E402

from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers import (  # noqa: E402
    Cipher, algorithms, modes)
from cryptography.hazmat.primitives.ciphers.aead import (  # noqa: E402
    AESGCM, ChaCha20Poly1305)

AES128, AES256, CHACHA = ("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                          "2022-blake3-chacha20-poly1305")
KLEN = {AES128: 16, AES256: 32, CHACHA: 32}
SERVER = os.path.join(HERE, "ss2022_server.py")


class Fail(Exception):
    """A protocol failure seen by the client; args[0] is a short label."""


# ------------------------------------------------------------ client crypto

def hchacha20(key, n16):
    # One ChaCha20 block is the permuted state plus the input state; take the
    # input back out of words 0-3 and 12-15 to get HChaCha20.
    ks = Cipher(algorithms.ChaCha20(key, n16), None).encryptor() \
        .update(b"\0" * 64)
    w = struct.unpack("<16I", ks)
    inp = struct.unpack("<4I", b"expand 32-byte k") + struct.unpack("<4I", n16)
    out = [(w[i] - inp[i]) & 0xFFFFFFFF for i in range(4)] + \
          [(w[12 + i] - inp[4 + i]) & 0xFFFFFFFF for i in range(4)]
    return struct.pack("<8I", *out)


def xchacha(key, nonce):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])), b"\0" * 4 + nonce[16:]


def ecb(key, block, dec=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    c = c.decryptor() if dec else c.encryptor()
    return c.update(block) + c.finalize()


def subkey(key, extra):
    return blake3_py.derive_key("shadowsocks 2022 session subkey", key + extra,
                                len(key))


class Dir:
    def __init__(self, method, key):
        self.a = ChaCha20Poly1305(key) if method == CHACHA else AESGCM(key)
        self.n = 0

    def _nonce(self):
        self.n += 1
        return (self.n - 1).to_bytes(12, "little")

    def seal(self, p):
        return self.a.encrypt(self._nonce(), p, None)

    def open(self, c, label):
        try:
            return self.a.decrypt(self._nonce(), c, None)
        except InvalidTag:
            raise Fail(label)


def addr_bytes(host, port):
    if host.count(".") == 3 and host.replace(".", "").isdigit():
        return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    if ":" in host:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + \
            struct.pack(">H", port)
    return bytes([3, len(host)]) + host.encode() + struct.pack(">H", port)


def parse_addr(b, i):
    t = b[i]
    if t == 1:
        return socket.inet_ntoa(b[i + 1:i + 5]), \
            struct.unpack(">H", b[i + 5:i + 7])[0], i + 7
    if t == 4:
        return socket.inet_ntop(socket.AF_INET6, b[i + 1:i + 17]), \
            struct.unpack(">H", b[i + 17:i + 19])[0], i + 19
    if t == 3:
        n = b[i + 1]
        return b[i + 2:i + 2 + n].decode(), \
            struct.unpack(">H", b[i + 2 + n:i + 4 + n])[0], i + 4 + n
    raise Fail("address")


def check_time(ts):
    if abs(int(time.time()) - ts) > 30:
        raise Fail("timestamp")


# ------------------------------------------------------------ TCP client

class TcpClient:
    def __init__(self, port, method, key, ids=(), ts_offset=0, salt=None):
        self.m, self.key, self.ids = method, key, list(ids)
        self.klen = KLEN[method]
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.salt = salt or secrets.token_bytes(self.klen)
        self.ts_offset = ts_offset
        self.rd = None
        self.buf = b""

    def request_bytes(self, host, port, first, padding=None):
        out = self.salt
        chain = self.ids + [self.key]
        for i, ik in enumerate(self.ids):
            sub = blake3_py.derive_key("shadowsocks 2022 identity subkey",
                                       ik + self.salt, 32)
            sub = sub[:16] if self.klen == 16 else sub
            out += ecb(sub, blake3_py.hash(chain[i + 1])[:16])
        self.wr = Dir(self.m, subkey(self.key, self.salt))
        pad = padding if padding is not None else (0 if first else 300)
        var = addr_bytes(host, port) + struct.pack(">H", pad) + b"\0" * pad + \
            first
        out += self.wr.seal(struct.pack(">BQH", 0, int(time.time()) +
                                        self.ts_offset, len(var)))
        return out + self.wr.seal(var)

    def connect(self, host, port, first=b"", padding=None):
        self.s.sendall(self.request_bytes(host, port, first, padding))

    def send(self, data):
        for i in range(0, len(data), 0xFFFF):
            p = data[i:i + 0xFFFF]
            self.s.sendall(self.wr.seal(struct.pack(">H", len(p))) +
                           self.wr.seal(p))

    def _exact(self, n):
        """None on a clean end before the first byte."""
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                if not self.buf:
                    return None
                raise Fail("eof-mid-chunk")
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """One decrypted chunk, or None at a clean end of stream."""
        if self.rd is None:
            head = self._exact(2 * self.klen + 27)
            if head is None:
                return None
            self.rd = Dir(self.m, subkey(self.key, head[:self.klen]))
            h = self.rd.open(head[self.klen:], "header-tag")
            typ, ts = struct.unpack(">BQ", h[:9])
            if typ != 1:
                raise Fail("type")
            check_time(ts)
            echoed = h[9:9 + self.klen]
            (n,) = struct.unpack(">H", h[9 + self.klen:])
            body = self._exact(n + 16)
            if body is None:
                raise Fail("eof-mid-chunk")
            data = self.rd.open(body, "data-tag")
            if echoed != self.salt:
                raise Fail("salt")
            return data
        lb = self._exact(18)
        if lb is None:
            return None
        (n,) = struct.unpack(">H", self.rd.open(lb, "length-tag"))
        body = self._exact(n + 16)
        if body is None:
            raise Fail("eof-mid-chunk")
        return self.rd.open(body, "data-tag")

    def recv_all(self, total):
        got = b""
        while len(got) < total:
            d = self.recv()
            if d is None:
                raise Fail("short")
            got += d
        return got

    def close(self):
        self.s.close()


# ------------------------------------------------------------ UDP client

class UdpClient:
    def __init__(self, port, method, key, ids=()):
        self.m, self.key, self.ids = method, key, list(ids)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.settimeout(2)
        self.dst = ("127.0.0.1", port)
        self.sid = secrets.randbits(63) + 1
        self.pid = 1

    def send(self, host, port, payload, raw_hook=None):
        self.pid += 1
        pad = 0 if payload else 123
        fields = struct.pack(">BQH", 0, int(time.time()), pad) + b"\0" * pad + \
            addr_bytes(host, port) + payload
        sep = struct.pack(">QQ", self.sid, self.pid)
        if self.m == CHACHA:
            nonce = secrets.token_bytes(24)
            a, n = xchacha(self.key, nonce)
            pkt = nonce + a.encrypt(n, sep + fields, None)
        else:
            chain = self.ids + [self.key]
            idh = b"".join(
                ecb(ik, bytes(x ^ y for x, y in
                              zip(blake3_py.hash(chain[i + 1])[:16], sep)))
                for i, ik in enumerate(self.ids))
            body = AESGCM(subkey(self.key, sep[:8])).encrypt(sep[4:], fields,
                                                             None)
            pkt = ecb(chain[0], sep) + idh + body
        self.s.sendto(pkt, self.dst)
        return pkt

    def recv(self, timeout=2.0):
        """(server sid, packet id, client sid, host, port, payload); None on
        a time-out."""
        self.s.settimeout(timeout)
        try:
            pkt = self.s.recv(65536)
        except socket.timeout:
            return None
        if self.m == CHACHA:
            if len(pkt) < 67:
                raise Fail("udp-short")
            a, n = xchacha(self.key, pkt[:24])
            try:
                p = a.decrypt(n, pkt[24:], None)
            except InvalidTag:
                raise Fail("udp-tag")
        else:
            if len(pkt) < 43:
                raise Fail("udp-short")
            sep = ecb(self.key, pkt[:16], dec=True)
            try:
                p = sep + AESGCM(subkey(self.key, sep[:8])).decrypt(
                    sep[4:], pkt[16:], None)
            except InvalidTag:
                raise Fail("udp-tag")
        ssid, pid, typ, ts, csid, plen = struct.unpack_from(">QQBQQH", p)
        if typ != 1:
            raise Fail("udp-type")
        check_time(ts)
        host, port, i = parse_addr(p, 35 + plen)
        return ssid, pid, csid, host, port, p[i:]


# ------------------------------------------------------------ harness

class Peer:
    def __init__(self, method, keys, ids=(), faults=(), extra=()):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        ready = os.path.join(self.dir, "ready")
        cmd = [sys.executable, SERVER, "--method", method,
               "--ready-file", ready]
        for k in keys:
            cmd += ["--key", base64.b64encode(k).decode()]
        for k in ids:
            cmd += ["--identity-key", base64.b64encode(k).decode().rstrip("=")]
        for f in faults:
            cmd += ["--fault", f]
        cmd += list(extra)
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                                  stderr=self.log, text=True)
        line = self.p.stdout.readline()
        if not line.startswith("ss2022-server ready 127.0.0.1:"):
            raise RuntimeError(f"server did not start: {line!r} "
                               f"{self.stderr()}")
        self.port = int(line.rsplit(":", 1)[1])
        with open(ready) as f:
            assert int(f.read()) == self.port

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.p.terminate()
        self.p.wait(5)
        self.p.stdout.close()
        self.log.close()
        self.tmp.cleanup()


def tcp_echo_target():
    srv = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=lambda c=c: pump(c), daemon=True).start()

    def pump(c):
        while (d := c.recv(65536)):
            c.sendall(d)
        c.close()
    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


def udp_echo_target():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))

    def serve():
        while True:
            d, a = s.recvfrom(65536)
            s.sendto(d[::-1], a)
    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1]


TCP_TARGET = tcp_echo_target()
UDP_TARGET = udp_echo_target()


def keys_for(method, n):
    return [secrets.token_bytes(KLEN[method]) for _ in range(n)]


def tcp_round_trip(peer, method, key, ids, host, port, size):
    data = secrets.token_bytes(size)
    c = TcpClient(peer.port, method, key, ids)
    c.connect(host, port, data[:1000])
    c.send(data[1000:])
    got = c.recv_all(size)
    c.close()
    assert got == data, "TCP echo differs"


def tcp_empty_first(peer, method, key, ids):
    c = TcpClient(peer.port, method, key, ids)
    c.connect("echo", 9, b"", padding=900)
    c.send(b"ping")
    assert c.recv_all(4) == b"ping"
    c.close()


def udp_round_trip(peer, method, key, ids, host, port, expect):
    u = UdpClient(peer.port, method, key, ids)
    for payload in (b"hello udp", b"", secrets.token_bytes(1200)):
        u.send(host, port, payload)
        r = u.recv()
        assert r is not None, "no UDP reply"
        ssid, pid, csid, rhost, rport, rp = r
        assert csid == u.sid, "client session id not echoed"
        assert ssid != 0
        assert (rhost, rport) == (expect, port), (rhost, rport)
        want = payload if host == "echo" else payload[::-1]
        assert rp == want, "UDP payload differs"


def working_cases():
    """(name, method, number of users, identity keys, user index)."""
    cases = []
    for m in (AES128, AES256, CHACHA):
        cases.append((f"{m} plain", m, 1, 0, 0))
    for m in (AES128, AES256):
        cases += [(f"{m} one identity key", m, 1, 1, 0),
                  (f"{m} two identity keys", m, 1, 2, 0),
                  (f"{m} second of two users", m, 2, 1, 1)]
    return cases


def run_working(case):
    name, m, n_users, n_ids, who = case
    users, ids = keys_for(m, n_users), keys_for(m, n_ids)
    peer = Peer(m, users, ids)
    try:
        key = users[who]
        tcp_round_trip(peer, m, key, ids, "echo", 7, 300000)
        tcp_round_trip(peer, m, key, ids, "127.0.0.1", TCP_TARGET, 70000)
        tcp_empty_first(peer, m, key, ids)
        udp_round_trip(peer, m, key, ids, "echo", 53, "echo")
        udp_round_trip(peer, m, key, ids, "127.0.0.1", UDP_TARGET, "127.0.0.1")
    finally:
        peer.stop()


# TCP requests the server must refuse: it closes without sending a byte.
def reject_cases():
    def stale(p, m, k, ids):
        TcpClient(p.port, m, k, ids, ts_offset=-40).connect("echo", 1, b"x")

    def future(p, m, k, ids):
        TcpClient(p.port, m, k, ids, ts_offset=40).connect("echo", 1, b"x")

    def wrong_key(p, m, k, ids):
        TcpClient(p.port, m, keys_for(m, 1)[0], ids).connect("echo", 1, b"x")

    def wrong_identity(p, m, k, ids):
        TcpClient(p.port, m, k, keys_for(m, 1)).connect("echo", 1, b"x")

    def off_machine(p, m, k, ids):
        TcpClient(p.port, m, k, ids).connect("192.0.2.1", 80, b"x")

    return [("timestamp 40 s old", stale, False),
            ("timestamp 40 s ahead", future, False),
            ("unknown user key", wrong_key, False),
            ("unknown identity key", wrong_identity, True),
            ("target off the machine", off_machine, False)]


def expect_closed(c):
    c.s.settimeout(5)
    assert c.s.recv(100) == b"", "server answered a refused request"


def run_rejects():
    failures = []
    for m in (AES256, CHACHA):
        users = keys_for(m, 1)
        ids = keys_for(m, 1) if m != CHACHA else []
        peer = Peer(m, users, ids)
        try:
            for name, act, needs_ids in reject_cases():
                if needs_ids and not ids:
                    continue
                orig = TcpClient.connect
                holder = {}

                def connect(self, *a, **kw):
                    holder["c"] = self
                    orig(self, *a, **kw)
                TcpClient.connect = connect
                try:
                    act(peer, m, users[0], ids)
                finally:
                    TcpClient.connect = orig
                try:
                    expect_closed(holder["c"])
                except Exception as e:
                    failures.append(f"reject {m} {name}: {e!r}")
            # The same request bytes sent twice: the salt is a replay.
            c1 = TcpClient(peer.port, m, users[0], ids)
            raw = c1.request_bytes("echo", 1, b"once")
            c1.s.sendall(raw)
            c1.rd = None
            try:
                assert c1.recv() == b"once"
                c2 = TcpClient(peer.port, m, users[0], ids)
                c2.s.sendall(raw)
                expect_closed(c2)
            except Exception as e:
                failures.append(f"reject {m} replayed salt: {e!r}")
            # A replayed UDP packet gets one answer only.
            u = UdpClient(peer.port, m, users[0], ids)
            pkt = u.send("echo", 5, b"dup")
            u.s.sendto(pkt, u.dst)
            try:
                assert u.recv() is not None and u.recv(timeout=0.3) is None, \
                    "replayed UDP packet answered"
            except Exception as e:
                failures.append(f"reject {m} replayed udp: {e!r}")
            if "reject:" not in peer.stderr():
                failures.append(f"reject {m}: nothing logged")
        finally:
            peer.stop()
    return failures


# (fault switches, extra arguments, expected TCP outcome, expected UDP outcome)
# An outcome is "ok" or the label of the client's failure.
FAULT_CASES = [
    (["bad-salt-echo"], [], "salt", "ok"),
    (["timestamp-skew"], [], "timestamp", "timestamp"),
    # The clock may tick between stamping and checking, which only ever moves
    # "now" forward: +30 and -29 stay inside the window, +32 stays outside.
    ([], ["--time-offset", "-29"], "ok", "ok"),
    ([], ["--time-offset", "30"], "ok", "ok"),
    ([], ["--time-offset", "32"], "timestamp", "timestamp"),
    (["wrong-type"], [], "type", "udp-type"),
    (["truncated-chunk"], [], "eof-mid-chunk", "ok"),
    (["bad-tag"], [], "data-tag", "udp-tag"),
    (["bad-header-tag"], [], "header-tag", "ok"),
    (["bad-length-tag"], [], "length-tag", "ok"),
    (["close-silent"], [], "clean-eof", "ok"),
    (["short-udp"], [], "ok", "udp-short"),
    (["replay-udp"], [], "ok", "udp-replay"),
    (["stale-udp"], [], "ok", "udp-stale"),
]


def tcp_outcome(peer, m, key):
    c = TcpClient(peer.port, m, key)
    try:
        c.connect("echo", 7, b"abcdef")
        got = b""
        while len(got) < 6:
            d = c.recv()
            if d is None:
                return "clean-eof"
            got += d
        return "ok" if got == b"abcdef" else "wrong-data"
    except Fail as e:
        return e.args[0]
    finally:
        c.close()


def udp_outcome(peer, m, key):
    u = UdpClient(peer.port, m, key)
    u.send("echo", 7, b"udp-fault")
    try:
        first = u.recv()
        if first is None:
            return "no-reply"
        second = u.recv(timeout=0.3)
    except Fail as e:
        return e.args[0]
    if second is None:
        return "ok"
    if second[1] == first[1]:
        return "udp-replay"
    if second[1] < first[1]:
        return "udp-stale"
    return "two-replies"


def run_faults():
    failures = []
    for faults, extra, want_tcp, want_udp in FAULT_CASES:
        for m in (AES128, CHACHA):
            users = keys_for(m, 1)
            peer = Peer(m, users, faults=faults, extra=extra)
            try:
                got_tcp = tcp_outcome(peer, m, users[0])
                got_udp = udp_outcome(peer, m, users[0])
            finally:
                peer.stop()
            name = f"fault {faults or extra} {m}"
            if got_tcp != want_tcp:
                failures.append(f"{name}: TCP {got_tcp}, want {want_tcp}")
            if got_udp != want_udp:
                failures.append(f"{name}: UDP {got_udp}, want {want_udp}")
    return failures


def run_hchacha():
    sys.path.insert(0, HERE)
    import ss2022_server
    key = bytes(range(32))
    nonce = bytes.fromhex("000000090000004a0000000031415927")
    want = bytes.fromhex("82413b4227b27bfed30e42508a877d73"
                         "a0f9e4d58a74a853c12ec41326d3ecdc")
    failures = []
    for name, got in (("client", hchacha20(key, nonce)),
                      ("server", ss2022_server.hchacha20(key, nonce))):
        if got != want:
            failures.append(f"hchacha20 {name}: {got.hex()}")
    k, n = secrets.token_bytes(32), secrets.token_bytes(16)
    if hchacha20(k, n) != ss2022_server.hchacha20(k, n):
        failures.append("hchacha20 client and server differ")
    return failures


def main():
    failures = run_hchacha()
    for case in working_cases():
        try:
            run_working(case)
        except Exception as e:
            failures.append(f"{case[0]}: {e!r}")
    failures += run_rejects()
    failures += run_faults()
    for f in failures:
        print("FAIL", f)
    print("ss2022 self-test:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
