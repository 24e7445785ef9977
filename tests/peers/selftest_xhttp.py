#!/usr/bin/python3
"""Runs xhttp_server.py on loopback in front of a real v2ray VLESS inbound and
drives it with an HTTP/2 client written here (python3-h2) from the wire
format alone: each request pattern carrying a VLESS connection to a local
echo origin both ways, reordered packet-up batches, the batch window, a wrong
key, the request report, and every fault switch."""

import asyncio
import base64
import json
import os
import secrets
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blake3_py  # noqa: E402

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from xhttp_server import echo_connection  # noqa: E402  (the origin only, no protocol)

SERVER = os.path.join(HERE, "xhttp_server.py")
PSK = b"12345678"
USER = "b831381d-6324-4d53-ad4f-8cda48b30811"


class Fail(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Fail(text)


def signature(psk=PSK):
    salt = secrets.token_bytes(32)
    key = blake3_py.derive_key("tarnix auth token 2", psk + salt)
    token = AESGCM(key).encrypt(bytes(12), struct.pack(">BQH", 2, int(time.time()), 0), None)
    return base64.b64encode(salt + token).decode()


def vless_header(port):
    return (b"\x00" + uuid.UUID(USER).bytes + b"\x00\x01" + struct.pack(">H", port) +
            b"\x01" + socket.inet_aton("127.0.0.1"))


class Stream:
    def __init__(self):
        self.headers = asyncio.get_running_loop().create_future()
        # A reset before the headers is read through `reset` when no one waits.
        self.headers.add_done_callback(lambda f: f.cancelled() or f.exception())
        self.body = bytearray()
        self.more = asyncio.Event()
        self.ended = False
        self.reset = None


class Client:
    """A small HTTP/2 client over TLS: requests, bodies within the server's
    windows, responses read as they come."""

    async def open(self, port, window=1 << 22):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1", port, ssl=ctx, server_hostname="localhost")
        check(self.writer.get_extra_info("ssl_object").selected_alpn_protocol() == "h2", "alpn")
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.initiate_connection()
        self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.h2.increment_flow_control_window(window)
        self.streams = {}
        self.window = asyncio.Event()
        self.goaway = None
        self.pending = b""
        self.pings = []
        self.remote_window = None
        self.flush()
        self.task = asyncio.ensure_future(self.pump())
        return self

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.writer.write(data)

    def frames(self, data):
        """The bytes without GOAWAY frames, whose codes are noted instead: the
        state machine would refuse every frame after one, and the streams a
        GOAWAY leaves open must go on."""
        self.pending += data
        out = b""
        while len(self.pending) >= 9:
            length = int.from_bytes(self.pending[:3], "big")
            if len(self.pending) < 9 + length:
                break
            frame, self.pending = self.pending[:9 + length], self.pending[9 + length:]
            if frame[3] == 7:
                self.goaway = int.from_bytes(frame[13:17], "big")
            else:
                out += frame
        return out

    async def pump(self):
        while True:
            data = await self.reader.read(65536)
            if not data:
                break
            for e in self.h2.receive_data(self.frames(data)):
                s = self.streams.get(getattr(e, "stream_id", None))
                if isinstance(e, h2.events.ResponseReceived):
                    s.headers.set_result(dict(e.headers))
                elif isinstance(e, h2.events.DataReceived):
                    s.body += e.data
                    self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                    s.more.set()
                elif isinstance(e, h2.events.StreamEnded):
                    s.ended = True
                    s.more.set()
                elif isinstance(e, h2.events.StreamReset):
                    if s:
                        s.reset = e.error_code
                        s.more.set()
                        if not s.headers.done():
                            s.headers.set_exception(Fail("reset %d" % e.error_code))
                elif isinstance(e, h2.events.PingAckReceived):
                    self.pings.append(e.ping_data)
                elif isinstance(e, h2.events.RemoteSettingsChanged):
                    c = e.changed_settings.get(h2.settings.SettingCodes.INITIAL_WINDOW_SIZE)
                    if c:
                        self.remote_window = c.new_value
                    self.window.set()
                elif isinstance(e, h2.events.WindowUpdated):
                    self.window.set()
            self.flush()
            await self.writer.drain()
        for s in self.streams.values():
            s.more.set()

    def request(self, method, path, end=False, psk=PSK, extra=()):
        sid = self.h2.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "https"), (":authority", "localhost"),
                   (":path", path), ("user-agent", "selftest"),
                   ("referer", "https://localhost%s?x_padding=%s" % (path, "X" * 7)),
                   ("x-tn-sig", signature(psk))] + list(extra)
        self.streams[sid] = Stream()
        self.h2.send_headers(sid, headers, end_stream=end)
        self.flush()
        return sid

    async def send(self, sid, data, end=False):
        while data:
            n = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if n <= 0:
                self.window.clear()
                await self.window.wait()
                continue
            self.h2.send_data(sid, data[:n])
            data = data[n:]
            self.flush()
            await self.writer.drain()
        if end:
            self.h2.end_stream(sid)
            self.flush()

    async def status(self, sid, timeout=5):
        headers = await asyncio.wait_for(asyncio.shield(self.streams[sid].headers), timeout)
        return int(headers[":status"])

    async def read(self, sid, count, timeout=10):
        s = self.streams[sid]
        deadline = time.monotonic() + timeout
        while len(s.body) < count and not s.ended and s.reset is None:
            s.more.clear()
            await asyncio.wait_for(s.more.wait(), max(0.01, deadline - time.monotonic()))
        return bytes(s.body)

    def ping(self):
        self.h2.ping(b"selftest")
        self.flush()

    def close(self):
        self.task.cancel()
        self.writer.close()


class Echo:
    """A TCP echo origin for v2ray to dial."""

    async def start(self):
        self.server = await asyncio.start_server(echo_connection, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/key.pem", "-out",
                    d + "/cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)


def start_v2ray(d):
    port = free_port()
    config = {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vless",
                      "settings": {"clients": [{"id": USER}], "decryption": "none"},
                      "streamSettings": {"network": "tcp", "security": "none"}}],
        "outbounds": [{"tag": "direct", "protocol": "freedom"},
                      {"tag": "block", "protocol": "blackhole"}],
        "routing": {"rules": [
            {"type": "field", "ip": ["127.0.0.0/8"], "outboundTag": "direct"},
            {"type": "field", "network": "tcp,udp", "outboundTag": "block"}]}}
    with open(d + "/v2ray.json", "w") as f:
        json.dump(config, f)
    proc = subprocess.Popen(["v2ray", "-config", d + "/v2ray.json"],
                            stdout=open(d + "/v2ray.log", "w"), stderr=subprocess.STDOUT)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    raise Fail("v2ray did not start")


class XhttpServer:
    def __init__(self, d, backend_port, name, *args):
        self.report = "%s/%s.report" % (d, name)
        ready = "%s/%s.ready" % (d, name)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--cert", d + "/cert.pem", "--key", d + "/key.pem",
             "--backend", "127.0.0.1:%d" % backend_port, "--path", "/x", "--ready-file", ready,
             "--report-file", self.report] + list(args),
            stdout=subprocess.DEVNULL, stderr=open("%s/%s.log" % (d, name), "w"))
        deadline = time.time() + 10
        while not os.path.exists(ready):
            if time.time() > deadline or self.proc.poll() is not None:
                raise Fail("xhttp server did not start")
            time.sleep(0.02)
        self.port = int(open(ready).read())

    def records(self):
        with open(self.report) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


async def vless_exchange(client, up_sid, down_sid, echo_port, size, post_seq=None):
    payload = secrets.token_bytes(size)
    first = vless_header(echo_port) + payload
    if post_seq is None:
        await client.send(up_sid, first)
    else:
        await post_seq(first)
    data = await client.read(down_sid, 2 + size, timeout=20)
    check(data[:2] == b"\x00\x00", "vless reply %r" % data[:2])
    check(data[2:] == payload, "echo of %d bytes came back as %d" % (size, len(data) - 2))


async def test_patterns(d, echo, v2ray_port):
    server = XhttpServer(d, v2ray_port, "patterns")
    try:
        c = await Client().open(server.port)
        # stream-one: one POST both ways.
        sid = c.request("POST", "/x/", extra=[("content-type", "application/grpc")])
        check(await c.status(sid) == 200, "stream-one status")
        await vless_exchange(c, sid, sid, echo.port, 3 << 20)

        # stream-up: GET then POST with the same id.
        session = str(uuid.uuid4())
        get = c.request("GET", "/x/" + session, end=True)
        post = c.request("POST", "/x/" + session)
        check(await c.status(get) == 200, "stream-up download status")
        await vless_exchange(c, post, get, echo.port, 2 << 20)
        await c.send(post, b"", end=True)
        check(await c.status(post) == 200, "stream-up upload status")

        # packet-up: batches sent out of order come out in order.
        session = str(uuid.uuid4())
        get = c.request("GET", "/x/" + session, end=True)

        sent = []

        async def reordered(data):
            parts = [data[i:i + 400000] for i in range(0, len(data), 400000)]
            sent.append(len(parts))
            order = list(range(len(parts)))
            order[0], order[1] = order[1], order[0]
            order[-1], order[-2] = order[-2], order[-1]
            sids = {}
            for seq in order:
                sids[seq] = c.request("POST", "/x/%s/%d" % (session, seq))
                await c.send(sids[seq], parts[seq], end=True)
            for seq, s in sids.items():
                check(await c.status(s) == 200, "packet %d status" % seq)
        await vless_exchange(c, None, get, echo.port, 2 << 20, post_seq=reordered)

        # A batch 16 beyond the first missing one is refused.
        last = c.request("POST", "/x/%s/%d" % (session, sent[0] + 15), end=True)
        check(await c.status(last) == 200, "last batch inside the window")
        far = c.request("POST", "/x/%s/%d" % (session, sent[0] + 16), end=True)
        check(await c.status(far) == 400, "batch outside the window")

        # A wrong key gets 404 and is logged.
        bad = c.request("GET", "/x/" + str(uuid.uuid4()), end=True, psk=b"wrong-key")
        check(await c.status(bad) == 404, "wrong key status")
        c.close()
        await asyncio.sleep(0.2)

        records = server.records()
        requests = [r for r in records if "kind" in r]
        kinds = [r["kind"] for r in requests]
        check(kinds[:3] == ["one", "get", "up"], "kinds %s" % kinds)
        check(requests[0]["headers"][:4] == [":method", ":scheme", ":authority", ":path"],
              "header order %s" % requests[0]["headers"])
        check(requests[0]["padding"] == 7, "padding %s" % requests[0]["padding"])
        check(requests[0]["content_type"] == "application/grpc", "content type")
        check(requests[-1]["auth"] == "token does not open", "auth %s" % requests[-1]["auth"])
        check(all(r["auth"] == "ok" for r in requests[:-1]), "auth of good requests")
        sessions = [r for r in records if "up" in r]
        check(any(r["up"] >= 3 << 20 for r in sessions), "session bytes %s" % sessions)
    finally:
        server.stop()


async def test_faults(d, echo, v2ray_port):
    async def with_server(name, faults, body):
        server = XhttpServer(d, v2ray_port, name, *sum((["--fault", f] for f in faults), []))
        try:
            c = await Client().open(server.port)
            await body(c)
            c.close()
        finally:
            server.stop()

    async def status_fault(c):
        get = c.request("GET", "/x/" + str(uuid.uuid4()), end=True)
        check(await c.status(get) == 503, "status fault")
        s = str(uuid.uuid4())
        c.request("GET", "/x/" + s, end=True)
        p0 = c.request("POST", "/x/%s/0" % s, end=True)
        p3 = c.request("POST", "/x/%s/3" % s, end=True)
        check(await c.status(p3) == 301, "status of batch 3")
        check(await c.status(p0) == 200, "status of batch 0")
    await with_server("status", ["status=get:503", "status=packet@3:301"], status_fault)

    async def no_answer(c, sid, what):
        try:
            await c.status(sid, timeout=1)
            raise Fail(what + " answered")
        except asyncio.TimeoutError:
            pass

    async def withheld(c):
        await no_answer(c, c.request("GET", "/x/" + str(uuid.uuid4()), end=True), "withheld GET")
    await with_server("withhold", ["withhold=get"], withheld)

    async def reset(c):
        sid = c.request("POST", "/x/")
        check(await c.status(sid) == 200, "reset: status")
        await c.send(sid, vless_header(echo.port) + b"ping")
        await c.read(sid, 1 << 20, timeout=5)
        check(c.streams[sid].reset == 0, "reset code %s" % c.streams[sid].reset)
        up = c.request("POST", "/x/" + str(uuid.uuid4()))
        await c.read(up, 1, timeout=5)
        check(c.streams[up].reset == 8, "upload reset code %s" % c.streams[up].reset)
    await with_server("rst", ["rst=one:0", "rst=up"], reset)

    async def goaway(c):
        c.request("GET", "/x/" + str(uuid.uuid4()), end=True)
        for _ in range(100):
            if c.goaway is not None:
                break
            await asyncio.sleep(0.02)
        check(c.goaway == 0, "goaway %s" % c.goaway)
    await with_server("goaway", ["goaway-after=1"], goaway)

    async def pings(c):
        c.ping()
        await asyncio.sleep(1)
        check(c.pings == [], "ping answered")
    await with_server("ignore-ping", ["ignore-ping"], pings)

    async def answered_pings(c):
        c.ping()
        for _ in range(100):
            if c.pings:
                break
            await asyncio.sleep(0.02)
        check(c.pings == [b"selftest"], "ping not answered")
    await with_server("ping", [], answered_pings)

    async def zero_window(c):
        for _ in range(100):
            if c.remote_window is not None:
                break
            await asyncio.sleep(0.02)
        check(c.remote_window == 0, "window %s" % c.remote_window)
    await with_server("zero-window", ["zero-window"], zero_window)

    async def held(c):
        s = str(uuid.uuid4())
        get = c.request("GET", "/x/" + s, end=True)
        post = c.request("POST", "/x/%s/0" % s)
        await c.send(post, vless_header(echo.port) + b"held", end=True)
        data = await c.read(get, 6)
        check(data == b"\x00\x00held", "held batch still delivered: %r" % data)
        await no_answer(c, post, "held POST")
    await with_server("hold", ["hold-post"], held)


async def run_all(d):
    echo = await Echo().start()
    v2ray, v2ray_port = start_v2ray(d)
    try:
        await test_patterns(d, echo, v2ray_port)
        await test_faults(d, echo, v2ray_port)
    finally:
        v2ray.terminate()
        v2ray.wait()


def main():
    if not shutil.which("v2ray"):
        print("v2ray is missing", file=sys.stderr)
        return 1
    d = tempfile.mkdtemp(prefix="xhttp-selftest-")
    make_certificate(d)
    try:
        asyncio.run(run_all(d))
    except Fail as e:
        print("FAIL:", e, "(logs in %s)" % d, file=sys.stderr)
        return 1
    shutil.rmtree(d)
    print("xhttp selftest ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
