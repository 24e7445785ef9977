#!/usr/bin/python3
"""Runs tarmux_server.py on loopback and drives it with a small client written
here from the wire format alone: the opening header with identity blocks and
token, streams to a local echo across window exhaustion, pings, go-away both
ways, rejected openings, the client faults the server must catch, and every
fault switch."""

import json
import os
import secrets
import signal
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

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

SERVER = os.path.join(HERE, "tarmux_server.py")
PSK = b"k3y-t3st"
WINDOW = 262144
DATA, UPDATE, PING, GO_AWAY = range(4)
SYN, ACK, FIN, RST = 1, 2, 4, 8
HEADER = struct.Struct(">BBHII")


class Fail(Exception):
    pass


# ------------------------------------------------------------ opening header

def aes_block(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def opening_header(psk=PSK, route=(), padding=64, salt=None, issued=None):
    salt = salt or secrets.token_bytes(32)
    out = salt
    chain = list(route) + [psk]
    for i, key in enumerate(route):
        sub = blake3_py.derive_key("tarnix tarmux identity", key + salt)
        out += aes_block(sub, blake3_py.hash(chain[i + 1])[:16])
    sub = blake3_py.derive_key("tarnix auth token 2", psk + salt)
    issued = int(time.time()) if issued is None else issued
    plain = struct.pack(">BQH", 2, issued, padding)
    out += AESGCM(sub).encrypt(bytes(12), plain, None)
    return out + secrets.token_bytes(padding)


# ------------------------------------------------------------ client

def frame(kind, flags, sid, length, body=b""):
    return HEADER.pack(98, kind, flags, sid, length) + body


class Stream:
    def __init__(self):
        self.send_window = WINDOW
        self.recv_window = WINDOW
        self.consumed = 0
        self.data = b""
        self.first = None  # (kind, flags, length) of the server's first frame
        self.fin = self.rst = False
        self.updates = 0
        self.hold = False  # a reader that stops reading: no updates


class Client:
    def __init__(self, port, header=None):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""
        self.next_id = 1
        self.streams = {}
        self.session = []  # (kind, flags, length) of ping and go-away frames
        self.s.sendall(opening_header() if header is None else header)

    def close(self):
        self.s.close()

    def send(self, kind, flags, sid, length, body=b""):
        self.s.sendall(frame(kind, flags, sid, length, body))

    def open(self):
        sid = self.next_id
        self.next_id += 2
        self.streams[sid] = Stream()
        self.send(UPDATE, SYN, sid, 0)
        return sid

    def raw(self, n, timeout=3):
        """n bytes, or fewer when the connection ends or time runs out."""
        self.s.settimeout(timeout)
        deadline = time.monotonic() + timeout
        try:
            while len(self.buf) < n and time.monotonic() < deadline:
                d = self.s.recv(65536)
                if not d:
                    break
                self.buf += d
        except (socket.timeout, BlockingIOError, ConnectionError):
            pass
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self, timeout=3):
        """One frame applied to the client's state; None on time-out; raises
        Fail("eof") at the end of the connection."""
        head = self.raw(12, timeout)
        if not head:
            self.s.settimeout(0.01)
            try:
                if self.s.recv(1, socket.MSG_PEEK) == b"":
                    raise Fail("eof")
            except (socket.timeout, BlockingIOError):
                pass
            except ConnectionError:
                raise Fail("eof")
            return None
        if len(head) < 12:
            raise Fail("eof mid-header")
        version, kind, flags, sid, length = HEADER.unpack(head)
        if version != 98 or kind > 3:
            raise Fail("bad header %s" % head.hex())
        body = b""
        if kind == DATA:
            body = self.raw(length, 5)
            if len(body) < length:
                raise Fail("eof mid-frame")
        self.apply(kind, flags, sid, length, body)
        return kind, flags, sid, length

    def apply(self, kind, flags, sid, length, body):
        if kind in (PING, GO_AWAY):
            self.session.append((kind, flags, length))
            if kind == PING and flags & SYN:
                self.send(PING, ACK, 0, length)
            return
        st = self.streams.get(sid)
        if st is None:
            raise Fail("frame for unknown stream %d" % sid)
        if st.first is None:
            st.first = (kind, flags, length)
        if kind == UPDATE:
            st.send_window += length
            if length:
                st.updates += 1
        else:
            if length > st.recv_window:
                raise Fail("server sent %d bytes with a window of %d" % (length, st.recv_window))
            st.recv_window -= length
            st.data += body
            st.consumed += length
            if st.consumed >= WINDOW // 2 and not st.hold:
                self.send(UPDATE, 0, sid, st.consumed)
                st.recv_window += st.consumed
                st.consumed = 0
        st.fin |= bool(flags & FIN)
        st.rst |= bool(flags & RST)

    def write(self, sid, data, timeout=10):
        """Sends all of data within the send window, reading meanwhile.
        Returns how often the window ran out."""
        st = self.streams[sid]
        exhausted = 0
        deadline = time.monotonic() + timeout
        while data:
            if time.monotonic() > deadline:
                raise Fail("window never reopened")
            if st.send_window == 0:
                exhausted += 1
                while st.send_window == 0 and time.monotonic() < deadline:
                    self.frame(0.2)
                continue
            n = min(len(data), st.send_window, 65536)
            self.send(DATA, 0, sid, n, data[:n])
            st.send_window -= n
            data = data[n:]
            self.frame(0.001)
        return exhausted

    def until(self, done, timeout=5):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                return False
            self.frame(0.2)
        return True

    def echo(self, sid, data):
        st = self.streams[sid]
        before = len(st.data)
        exhausted = self.write(sid, data)
        if not self.until(lambda: len(st.data) >= before + len(data)):
            raise Fail("echo short: %d of %d" % (len(st.data) - before, len(data)))
        if st.data[before:] != data:
            raise Fail("echo differs")
        return exhausted

    def ping(self, value, timeout=2):
        self.send(PING, SYN, 0, value)
        return self.until(lambda: (PING, ACK, value) in self.session, timeout)


# ------------------------------------------------------------ peers

def echo_backend():
    srv = socket.create_server(("127.0.0.1", 0))

    def serve(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    c.shutdown(socket.SHUT_WR)
                    return
                c.sendall(d)

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


ECHO_PORT = None


class Peer:
    def __init__(self, *extra, backend=True):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.report_path = os.path.join(self.dir, "report")
        self.control = os.path.join(self.dir, "control")
        cmd = [sys.executable, SERVER, "--psk", PSK.decode(),
               "--ready-file", os.path.join(self.dir, "ready"),
               "--report-file", self.report_path, "--control-file", self.control]
        if backend:
            cmd += ["--backend", "127.0.0.1:%d" % ECHO_PORT]
        cmd += list(extra)
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.p.stdout.readline()
        if not line.startswith("tarmux-server ready 127.0.0.1:"):
            raise RuntimeError("server did not start: %r %s" % (line, self.stderr()))
        self.port = int(line.rsplit(":", 1)[1])

    def client(self, header=None):
        return Client(self.port, header)

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def wait_log(self, needle, timeout=3):
        deadline = time.monotonic() + timeout
        while needle not in self.stderr():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def reports(self, count, timeout=3):
        deadline = time.monotonic() + timeout
        while True:
            lines = []
            if os.path.exists(self.report_path):
                with open(self.report_path) as f:
                    lines = [json.loads(x) for x in f.read().splitlines()]
            if len(lines) >= count or time.monotonic() > deadline:
                return lines

    def stop(self):
        self.p.terminate()
        self.p.wait(5)
        self.p.stdout.close()
        self.log.close()
        self.tmp.cleanup()


def check(failures, name, cond, detail=""):
    if not cond:
        failures.append("%s %s" % (name, detail))


def case(fn):
    """Runs one group; an exception is a failure of the group."""
    def run():
        failures = []
        try:
            fn(failures)
        except Exception as e:  # noqa: BLE001 - any error fails the group
            failures.append("%s: %r" % (fn.__name__, e))
        return failures
    run.__name__ = fn.__name__
    return run


# ------------------------------------------------------------ cases

@case
def working(failures):
    """Two route keys; two streams, one across several window exhaustions;
    ping; orderly close."""
    route = [b"hop-one", b"hop-two"]
    peer = Peer("--route", "hop-one", "--route", "hop-two")
    try:
        c = peer.client(opening_header(route=route, padding=300))
        big, small = c.open(), c.open()
        payload = secrets.token_bytes(700000)
        exhausted = c.echo(big, payload)
        check(failures, "window", exhausted >= 1, "exhausted %d times" % exhausted)
        check(failures, "updates", c.streams[big].updates >= 4)
        c.echo(small, b"hello")
        # A reader that stops: the server sends no more than the window, then
        # the rest once the window is given back.
        held = c.open()
        c.streams[held].hold = True
        c.write(held, bytes(WINDOW + 5000))
        c.until(lambda: False, 1)
        check(failures, "held", len(c.streams[held].data) == WINDOW,
              "%d" % len(c.streams[held].data))
        st = c.streams[held]
        st.hold = False
        c.send(UPDATE, 0, held, st.consumed)
        st.recv_window += st.consumed
        st.consumed = 0
        check(failures, "released", c.until(lambda: len(c.streams[held].data) == WINDOW + 5000))
        for sid in (big, small):
            check(failures, "ack", c.streams[sid].first == (UPDATE, ACK, 0),
                  "first frame %r" % (c.streams[sid].first,))
        check(failures, "ping", c.ping(7))
        c.send(UPDATE, FIN, big, 0)
        check(failures, "fin", c.until(lambda: c.streams[big].fin))
        c.echo(small, b"still")
        c.close()
        (r,) = peer.reports(1)
        check(failures, "report", r["auth"] == "ok" and r["route_blocks"] == 2
              and r["padding"] == 300 and r["streams"] == 3
              and r["bytes_up"] == 700010 + WINDOW + 5000 and r["pings_answered"] == 1
              and r["client_window_grants"] == [0, 0, 0], repr(r))
    finally:
        peer.stop()


@case
def rejects(failures):
    """Openings the server must refuse: no byte back, a "reject" line."""
    peer = Peer("--route", "hop")
    try:
        salt = secrets.token_bytes(32)
        ok = peer.client(opening_header(route=[b"hop"], salt=salt))
        check(failures, "accepted", ok.ping(1))
        ok.close()
        bad = {
            "bad token": opening_header(psk=b"other", route=[b"hop"]),
            "bad identity block 0": opening_header(route=[b"pho"]),
            "token time off": opening_header(route=[b"hop"], issued=int(time.time()) - 1000),
            "replayed salt": opening_header(route=[b"hop"], salt=salt),
        }
        for reason, header in bad.items():
            c = peer.client(header)
            c.send(UPDATE, SYN, 1, 0)
            c.s.shutdown(socket.SHUT_WR)
            check(failures, reason, c.raw(1, 4) == b"", "got bytes")
            check(failures, reason + " log", peer.wait_log("reject: " + reason))
            c.close()
    finally:
        peer.stop()


@case
def client_faults(failures):
    """Violations by the client end the session with go-away code 1."""
    cases = {
        "version": lambda c, sid: c.s.sendall(HEADER.pack(97, 0, 0, sid, 0)),
        "frame above window": lambda c, sid: c.send(DATA, 0, sid, WINDOW + 1, bytes(WINDOW + 1)),
        "stream window": lambda c, sid: (c.send(DATA, 0, sid, WINDOW, bytes(WINDOW)),
                                         c.send(DATA, 0, sid, 1, b"x")),
        "duplicate": lambda c, sid: c.send(UPDATE, SYN, sid, 0),
        "window overflow": lambda c, sid: c.send(UPDATE, 0, sid, 0xFFFFFFFF),
        "data after fin": lambda c, sid: (c.send(UPDATE, FIN, sid, 0),
                                          c.send(DATA, 0, sid, 1, b"x")),
    }
    peer = Peer("--fault", "stall-window")
    try:
        for name, act in cases.items():
            c = peer.client()
            sid = c.open()
            act(c, sid)
            try:
                c.until(lambda: False, 2)
                failures.append("%s: connection stayed open" % name)
            except Fail:
                pass
            check(failures, name, (GO_AWAY, 0, 1) in c.session, repr(c.session))
            c.close()
        errors = [r["protocol_errors"] for r in peer.reports(len(cases))]
        check(failures, "reported", all(len(e) == 1 for e in errors), repr(errors))
    finally:
        peer.stop()


@case
def go_away(failures):
    """Go-away by control file, SIGUSR1 and --go-away-after; the client's
    go-away is answered."""
    peer = Peer()
    try:
        for trigger in ("file", "signal"):
            c = peer.client()
            old = c.open()
            c.echo(old, b"before")
            if trigger == "file":
                with open(peer.control + ".tmp", "w") as f:
                    f.write("go-away\n")
                os.replace(peer.control + ".tmp", peer.control)
            else:
                peer.p.send_signal(signal.SIGUSR1)
            check(failures, trigger, c.until(lambda: (GO_AWAY, 0, 0) in c.session), repr(c.session))
            new = c.open()
            check(failures, trigger + " refuses", c.until(lambda: c.streams[new].rst))
            check(failures, trigger + " refusal flags", c.streams[new].first == (UPDATE, RST, 0))
            c.echo(old, b"after")
            c.send(GO_AWAY, 0, 0, 0)
            c.close()
        c = peer.client()
        c.open()
        c.send(GO_AWAY, 0, 0, 0)
        check(failures, "answered", c.until(lambda: (GO_AWAY, 0, 0) in c.session))
        c.close()
        reports = peer.reports(3)
        check(failures, "report", [r["client_go_away"] for r in reports] == [0, 0, 0],
              repr(reports))
    finally:
        peer.stop()
    peer = Peer("--go-away-after", "2")
    try:
        c = peer.client()
        c.echo(c.open(), b"one")
        check(failures, "after 1", (GO_AWAY, 0, 0) not in c.session)
        c.echo(c.open(), b"two")
        check(failures, "after 2", c.until(lambda: (GO_AWAY, 0, 0) in c.session))
        c.close()
    finally:
        peer.stop()


@case
def stall_and_pings(failures):
    """stall-window=2 stalls only the second stream; no-ping-reply."""
    peer = Peer("--fault", "stall-window=2,no-ping-reply")
    try:
        c = peer.client()
        first, second = c.open(), c.open()
        c.echo(first, secrets.token_bytes(WINDOW + 1000))
        c.echo(second, secrets.token_bytes(WINDOW))
        c.send(DATA, 0, second, 0)
        c.until(lambda: False, 1)
        st = c.streams[second]
        check(failures, "stalled", st.send_window == 0 and st.updates == 0,
              "window %d updates %d" % (st.send_window, st.updates))
        check(failures, "not stalled", c.streams[first].updates >= 1)
        check(failures, "no ping reply", not c.ping(3, 1))
        c.close()
    finally:
        peer.stop()


@case
def malformed(failures):
    wants = {
        "version": HEADER.pack(0, UPDATE, 0, 1, 0),
        "type": HEADER.pack(98, 7, 0, 1, 0),
        "length": HEADER.pack(98, DATA, 0, 1, 0xFFFFFFFF),
        "overflow": frame(UPDATE, 0, 1, 0xFFFFFFFF),
        "window": frame(DATA, 0, 1, 1000, bytes(1000)) + HEADER.pack(98, DATA, 0, 1, WINDOW),
    }
    for kind, want in wants.items():
        peer = Peer("--fault", "malformed=" + kind)
        try:
            c = peer.client()
            c.open()
            got = c.raw(12 + len(want))
            check(failures, kind, got == frame(UPDATE, ACK, 1, 0) + want, got[:40].hex())
            if kind == "overflow":
                # The client's go-away for the fault is still answered.
                c.send(GO_AWAY, 0, 0, 1)
                check(failures, kind + " go-away", c.until(lambda: (GO_AWAY, 0, 0) in c.session))
            c.close()
        finally:
            peer.stop()


@case
def closes(failures):
    """close-after on a frame boundary, close-mid-frame inside one,
    close-after=0 before the first acknowledgement."""
    for fault, whole in (("close-after=1000", True), ("close-mid-frame=1000", False)):
        peer = Peer("--fault", fault)
        try:
            c = peer.client()
            sid = c.open()
            c.send(DATA, 0, sid, 5000, bytes(5000))
            try:
                c.until(lambda: False, 3)
                failures.append(fault + ": no close")
            except Fail as e:
                check(failures, fault, (str(e) == "eof") == whole, str(e))
            got = len(c.streams[sid].data)
            check(failures, fault + " bytes", (got >= 1000) == whole, "%d" % got)
            c.close()
        finally:
            peer.stop()
    peer = Peer("--fault", "close-after=0")
    try:
        c = peer.client()
        c.open()
        check(failures, "close-after=0", c.raw(1, 3) == b"")
        c.close()
    finally:
        peer.stop()


@case
def stream_limit(failures):
    """max-streams=1 refuses a second open stream, accepts one after the
    first closed."""
    peer = Peer("--fault", "max-streams=1")
    try:
        c = peer.client()
        first = c.open()
        c.echo(first, b"x")
        second = c.open()
        check(failures, "refused", c.until(lambda: c.streams[second].rst))
        check(failures, "flags", c.streams[second].first == (UPDATE, ACK | RST, 0))
        c.send(UPDATE, FIN, first, 0)
        c.until(lambda: c.streams[first].fin)
        time.sleep(0.2)
        c.echo(c.open(), b"y")
        c.close()
    finally:
        peer.stop()


@case
def missing_backend(failures):
    """A backend that refuses resets the stream; the session goes on, and
    the server's own pings go out."""
    closed = socket.create_server(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    peer = Peer("--backend", "127.0.0.1:%d" % port, "--ping-interval", "0.2", backend=False)
    try:
        c = peer.client()
        sid = c.open()
        check(failures, "reset", c.until(lambda: c.streams[sid].rst))
        check(failures, "session lives", c.ping(9))
        check(failures, "server ping", c.until(lambda: (PING, SYN, 1) in c.session))
        c.ping(10)
        c.close()
        (r,) = peer.reports(1)
        check(failures, "server ping answered", r["server_pings_answered"] >= 1, repr(r))
    finally:
        peer.stop()


def main():
    global ECHO_PORT
    ECHO_PORT = echo_backend()
    failures = []
    # The byte layout the documents give for a ping request with value 7.
    import tarmux_server
    want = bytes.fromhex("620200010000000000000007")
    for name, got in (("client", frame(PING, SYN, 0, 7)),
                      ("server", tarmux_server.frame(PING, SYN, 0, 7))):
        check(failures, "ping bytes " + name, got == want, got.hex())
    for group in (working, rejects, client_faults, go_away, stall_and_pings,
                  malformed, closes, stream_limit, missing_backend):
        failures += group()
    for f in failures:
        print("FAIL", f)
    print("tarmux self-test:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
