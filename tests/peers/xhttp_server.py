#!/usr/bin/python3
"""XHTTP test server over HTTP/2 (TLS, ALPN h2): every session is piped to a
TCP backend (a VLESS server in the tests), so the proxied protocol meets a
real peer.

    xhttp_server.py --cert FILE --key FILE [--backend HOST:PORT]
                    [--psk TEXT] [--path PATH] [--listen ADDR:PORT ...]
                    [--ready-file FILE] [--report-file FILE]
                    [--window BYTES] [--max-skew SECS] [--fault NAME[=VALUE] ...]

Requests (PATH normalised to start and end with "/"; every request must carry
a valid signature, else it is answered 404 and logged "reject: ..."):
  POST PATH             stream-one: the request body goes up, the response
                        body comes down, one session of its own
  GET  PATH<id>         the download of session <id>: the response body
  POST PATH<id>         stream-up: the request body is the upload of <id>
  POST PATH<id>/<seq>   packet-up: one numbered batch of the upload of <id>;
                        batches are put back in order; a batch numbered 16 or
                        more beyond the first missing one is refused with 400
Without --backend every session goes to an echo server of its own on
loopback. Any other path is answered 404. A session's backend connection is made on its
first request; the backend's end of data ends the download, the end of a
streaming upload half-closes the backend, the download stream's reset or the
end of its connection closes the session. GET and stream-one responses are
200 with "content-type: text/event-stream"; stream-up POST and packet-up
answers are 200 with an empty body once the request body has ended.

Signature ("x-tn-sig"): base64 of salt (32) | token (27); the token is
AES-256-GCM (zero nonce, no associated data) under BLAKE3-derive-key("tarnix
auth token 2", psk || salt) of [2, issue time (8, big-endian), value (2)].
It must open, carry version 2, be issued within --max-skew seconds (default
120) and its salt must be new.

Flow control: the server grants --window bytes (default 65535, the protocol's
own) for each stream and for the connection, and gives receive capacity back
only once the backend has taken the bytes.

Ready: prints "xhttp-server ready ADDR:PORT" for each listener (--listen is
repeatable; all of them share the sessions, so a download may come on
another address than its upload) and, with --ready-file, writes their ports
to it, one a line (atomically). Log lines on stderr: "connection C accepted",
"connection C reject: ...", "connection C request KIND PATH", "fault: ...",
"session S closed up=N down=M".

Report (--report-file), one JSON line per request when its headers arrive:
connection, port (the local port it came to), stream, method, path, kind (one, get, up, packet, other), session,
seq, headers (field names in order, pseudo-headers first), padding (letters
after "?x_padding=" in the Referer, or null), content_type, auth ("ok" or the
reason); one per packet-up POST when its body has ended: {"session", "packet"
(its seq), "bytes"}; and one per session when it closes: {"session", "up",
"down"}.

Faults (--fault, repeatable):
  status=KIND[@SEQ]:CODE  answer requests of KIND (packet-up only batch SEQ)
                          with CODE and no body (the batch is dropped)
  withhold=KIND           never send the response headers to KIND
  rst=KIND[:CODE]         reset KIND with CODE (default 8, CANCEL): get and
                          one after their headers and the first body bytes
                          from the backend, up and packet on arrival
  goaway-after=N          send GOAWAY once N requests arrived on a connection
  ignore-ping             answer no PING
  zero-window             announce an initial stream window of 0; it opens
                          only on SIGUSR1, which grants --window bytes by
                          WINDOW_UPDATE to every stream open then
  hold-post[=SEQ]         take the body of packet-up POSTs (or only of batch
                          SEQ) but never answer them
"""

import argparse
import asyncio
import base64
import json
import os
import re
import signal
import ssl
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blake3_py  # noqa: E402

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402
import hyperframe.frame  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

PACKET_WINDOW = 16
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PING_TYPE = 6


def log(text):
    print(text, file=sys.stderr, flush=True)


def normalise(path):
    path = path.split("?", 1)[0]
    if not path.startswith("/"):
        path = "/" + path
    if not path.endswith("/"):
        path += "/"
    return path


class Faults:
    def __init__(self, items):
        self.status = {}  # (kind, seq or None) -> code
        self.withhold = set()
        self.rst = {}  # kind -> code
        self.goaway_after = None
        self.ignore_ping = False
        self.zero_window = False
        self.hold_post = None  # None: off; -1: every batch; else that seq
        for item in items:
            for part in item.split(","):
                self.add(part)

    def add(self, part):
        name, _, value = part.partition("=")
        if name == "status":
            target, code = value.rsplit(":", 1)
            kind, _, seq = target.partition("@")
            self.status[(kind, int(seq) if seq else None)] = int(code)
        elif name == "withhold":
            self.withhold.add(value)
        elif name == "rst":
            kind, _, code = value.partition(":")
            self.rst[kind] = int(code) if code else 8
        elif name == "goaway-after":
            self.goaway_after = int(value)
        elif name == "ignore-ping":
            self.ignore_ping = True
        elif name == "zero-window":
            self.zero_window = True
        elif name == "hold-post":
            self.hold_post = int(value) if value else -1
        else:
            raise SystemExit("unknown fault " + part)

    def status_for(self, kind, seq):
        return self.status.get((kind, seq), self.status.get((kind, None)))


class Signatures:
    def __init__(self, psk, max_skew):
        self.psk = psk
        self.max_skew = max_skew
        self.seen = set()

    def check(self, value):
        if value is None:
            return "no signature"
        try:
            raw = base64.b64decode(value, validate=True)
        except ValueError:
            return "signature is not base64"
        if len(value) != 80 or len(raw) != 59:
            return "signature of %d characters" % len(value)
        salt, token = raw[:32], raw[32:]
        key = blake3_py.derive_key("tarnix auth token 2", self.psk + salt)
        try:
            plain = AESGCM(key).decrypt(bytes(12), token, None)
        except Exception:
            return "token does not open"
        version, issued, token_value = struct.unpack(">BQH", plain)
        if version != 2 or token_value != 0:
            return "token version %d value %d" % (version, token_value)
        if self.max_skew >= 0 and abs(time.time() - issued) > self.max_skew:
            return "token issued at %d" % issued
        if salt in self.seen:
            return "salt replayed"
        self.seen.add(salt)
        return None


class Session:
    """One XHTTP session: its backend connection, the upload in order, and
    the stream that carries its download."""

    def __init__(self, server, sid):
        self.server = server
        self.sid = sid
        self.ready = asyncio.get_running_loop().create_future()
        self.writer = None
        self.reader = None
        self.next_seq = 0
        self.batches = {}
        self.up = 0
        self.down = 0
        self.closed = False
        self.download_attached = False
        asyncio.ensure_future(self.connect())

    async def connect(self):
        try:
            self.reader, self.writer = await asyncio.open_connection(*self.server.backend)
            self.ready.set_result(True)
        except OSError as e:
            log("session %s backend: %s" % (self.sid, e))
            self.ready.set_result(False)

    async def upload(self, data):
        if not await self.ready or self.closed:
            return False
        self.writer.write(data)
        self.up += len(data)
        try:
            await self.writer.drain()
        except OSError:
            return False
        return True

    async def end_upload(self):
        if await self.ready and not self.closed:
            try:
                self.writer.write_eof()
            except OSError:
                pass

    def packet_allowed(self, seq):
        return self.next_seq <= seq < self.next_seq + PACKET_WINDOW and seq not in self.batches

    async def packet(self, seq, data):
        self.batches[seq] = data
        while self.next_seq in self.batches:
            chunk = self.batches.pop(self.next_seq)
            self.next_seq += 1
            if chunk and not await self.upload(chunk):
                return False
        return True

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.writer:
            self.writer.close()
        self.server.sessions.pop(self.sid, None)
        log("session %s closed up=%d down=%d" % (self.sid, self.up, self.down))
        self.server.report({"session": self.sid, "up": self.up, "down": self.down})


class Connection:
    def __init__(self, server, reader, writer, index):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.index = index
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = h2.connection.H2Connection(config=config)
        self.window_open = asyncio.Event()
        self.requests = 0
        self.streams = {}  # stream id -> dict(kind, session, seq, body, ...)
        self.pending = b""
        self.frames_started = False
        self.closed = False
        self.port = writer.get_extra_info("sockname")[1]

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.closed:
            self.writer.write(data)

    def strip_pings(self, data):
        """Drops the client's PING frames (not their acks) from the bytes
        before the HTTP/2 state machine sees them, so none is answered."""
        self.pending += data
        out = b""
        if not self.frames_started:
            if len(self.pending) < len(PREFACE):
                return out
            out += self.pending[: len(PREFACE)]
            self.pending = self.pending[len(PREFACE):]
            self.frames_started = True
        while len(self.pending) >= 9:
            length = int.from_bytes(self.pending[:3], "big")
            if len(self.pending) < 9 + length:
                break
            frame = self.pending[: 9 + length]
            self.pending = self.pending[9 + length:]
            if frame[3] == PING_TYPE and not frame[4] & 1:
                log("connection %d fault: ping ignored" % self.index)
                continue
            out += frame
        return out

    async def run(self):
        server = self.server
        self.h2.initiate_connection()
        settings = {h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 1 << 20}
        window = 0 if server.faults.zero_window else server.window
        settings[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = window
        self.h2.update_settings(settings)
        self.h2.decoder.max_header_list_size = 1 << 20
        if server.window > 65535 and not server.faults.zero_window:
            self.h2.increment_flow_control_window(server.window - 65535)
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                if server.faults.ignore_ping:
                    data = self.strip_pings(data)
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    log("connection %d protocol error: %s" % (self.index, e))
                    self.flush()
                    break
                for event in events:
                    self.handle(event)
                self.flush()
                await self.writer.drain()
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            self.closed = True
            self.window_open.set()
            for info in self.streams.values():
                if info["kind"] in ("get", "one") and info["session"]:
                    info["session"].close()
            self.writer.close()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.request(event.stream_id, event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.data(event.stream_id, event.data, event.flow_controlled_length)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            info = self.streams.get(event.stream_id)
            if info and info["kind"] in ("get", "one") and info["session"]:
                info["session"].close()
            self.window_open.set()
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window_open.set()

    def respond(self, stream_id, status, end, extra=()):
        headers = [(":status", str(status))] + list(extra)
        try:
            self.h2.send_headers(stream_id, headers, end_stream=end)
        except h2.exceptions.ProtocolError:
            pass

    def reset(self, stream_id, code):
        log("connection %d fault: reset stream %d code %d" % (self.index, stream_id, code))
        try:
            self.h2.reset_stream(stream_id, error_code=code)
        except h2.exceptions.ProtocolError:
            pass

    def request(self, stream_id, headers):
        server = self.server
        self.requests += 1
        fields = {}
        names = []
        for name, value in headers:
            names.append(name)
            fields.setdefault(name, value)
        method, path = fields.get(":method"), fields.get(":path", "")
        kind, sid, seq = "other", None, None
        if path.startswith(server.path):
            rest = path[len(server.path):]
            m = re.fullmatch(r"([0-9a-f-]{1,64})(?:/([0-9]{1,19}))?", rest)
            if rest == "" and method == "POST":
                kind = "one"
            elif m and m.group(2) is not None and method == "POST":
                kind, sid, seq = "packet", m.group(1), int(m.group(2))
            elif m and method == "GET":
                kind, sid = "get", m.group(1)
            elif m and method == "POST":
                kind, sid = "up", m.group(1)
        referer = fields.get("referer")
        padding = None
        if referer and "?x_padding=" in referer:
            padding = len(referer.split("?x_padding=", 1)[1])
        reason = server.signatures.check(fields.get("x-tn-sig"))
        server.report({
            "connection": self.index, "port": self.port, "stream": stream_id, "method": method, "path": path,
            "kind": kind, "session": sid, "seq": seq, "headers": names, "padding": padding,
            "content_type": fields.get("content-type"), "auth": reason or "ok"})
        log("connection %d request %s %s" % (self.index, kind, path))
        info = {"kind": kind, "session": None, "seq": seq, "body": [], "answered": False}
        self.streams[stream_id] = info

        if server.faults.goaway_after is not None and self.requests == server.faults.goaway_after:
            # Written past the state machine, which would refuse every frame
            # after its own GOAWAY: the streams already open go on.
            log("connection %d fault: goaway" % self.index)
            self.flush()
            self.writer.write(hyperframe.frame.GoAwayFrame(
                stream_id=0, last_stream_id=stream_id, error_code=0).serialize())
        if reason:
            log("connection %d reject: %s" % (self.index, reason))
            info["answered"] = True
            self.respond(stream_id, 404, True)
            return
        if kind == "other":
            info["answered"] = True
            self.respond(stream_id, 404, True)
            return
        status = server.faults.status_for(kind, seq)
        if status is not None:
            log("connection %d fault: status %d to %s" % (self.index, status, kind))
            info["answered"] = True
            self.respond(stream_id, status, True)
            return
        if kind in server.faults.rst and kind in ("up", "packet"):
            info["answered"] = True
            self.reset(stream_id, server.faults.rst[kind])
            return

        if kind == "one":
            session = Session(server, "one-%d-%d" % (self.index, stream_id))
        else:
            session = server.sessions.get(sid)
            if session is None:
                session = Session(server, sid)
                server.sessions[sid] = session
        info["session"] = session
        if kind == "packet" and not session.packet_allowed(seq):
            log("connection %d packet %d outside the window from %d" %
                (self.index, seq, session.next_seq))
            info["answered"] = True
            self.respond(stream_id, 400, True)
            return
        if kind in ("get", "one"):
            if session.download_attached:
                info["answered"] = True
                self.respond(stream_id, 409, True)
                return
            session.download_attached = True
            if kind not in server.faults.withhold:
                self.respond(stream_id, 200, False, [("content-type", "text/event-stream")])
                self.flush()
            asyncio.ensure_future(self.download(stream_id, session, kind))

    def data(self, stream_id, data, flow_length):
        info = self.streams.get(stream_id)
        if info is None or info["answered"] and info["kind"] != "one":
            self.h2.acknowledge_received_data(flow_length, stream_id)
            return
        if info["kind"] == "packet":
            info["body"].append(data)
            self.h2.acknowledge_received_data(flow_length, stream_id)
            return
        session = info["session"]
        if session is None:
            self.h2.acknowledge_received_data(flow_length, stream_id)
            return

        async def pass_on():
            if await session.upload(data) and not self.closed:
                try:
                    self.h2.acknowledge_received_data(flow_length, stream_id)
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                    pass
                self.flush()
        asyncio.ensure_future(pass_on())

    def ended(self, stream_id):
        info = self.streams.get(stream_id)
        if info is None or info["session"] is None:
            return
        session = info["session"]
        kind = info["kind"]
        if kind in ("one", "up"):
            asyncio.ensure_future(session.end_upload())
            if kind == "up" and "up" not in self.server.faults.withhold and not info["answered"]:
                info["answered"] = True
                self.respond(stream_id, 200, True)
        elif kind == "packet":
            hold = self.server.faults.hold_post
            body = b"".join(info["body"])
            self.server.report({"session": session.sid, "packet": info["seq"],
                                "bytes": len(body)})

            async def deliver():
                ok = await session.packet(info["seq"], body)
                if hold is not None and hold in (-1, info["seq"]):
                    log("connection %d fault: holding packet %d" % (self.index, info["seq"]))
                    return
                if "packet" in self.server.faults.withhold:
                    return
                self.respond(stream_id, 200 if ok else 502, True)
                self.flush()
            asyncio.ensure_future(deliver())

    async def send_body(self, stream_id, data):
        while data and not self.closed:
            try:
                window = min(self.h2.local_flow_control_window(stream_id),
                             self.h2.max_outbound_frame_size)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                return False
            if window <= 0:
                self.window_open.clear()
                await self.window_open.wait()
                continue
            try:
                self.h2.send_data(stream_id, data[:window])
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                return False
            data = data[window:]
            self.flush()
            try:
                await self.writer.drain()
            except (ConnectionError, OSError):
                return False
        return not self.closed

    async def download(self, stream_id, session, kind):
        if not await session.ready:
            self.reset(stream_id, 2)
            self.flush()
            return
        first = True
        while not session.closed:
            try:
                chunk = await session.reader.read(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            session.down += len(chunk)
            if kind in self.server.faults.withhold:
                continue
            if not await self.send_body(stream_id, chunk):
                break
            if first and kind in self.server.faults.rst:
                self.reset(stream_id, self.server.faults.rst[kind])
                self.flush()
                break
            first = False
        else:
            return
        if kind not in self.server.faults.withhold and not self.closed:
            try:
                self.h2.end_stream(stream_id)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                pass
            self.flush()
        session.close()


class Server:
    def __init__(self, args):
        self.backend = None
        if args.backend:
            host, port = args.backend.rsplit(":", 1)
            self.backend = (host.strip("[]"), int(port))
        self.path = normalise(args.path)
        self.signatures = Signatures(args.psk.encode(), args.max_skew)
        self.faults = Faults(args.fault)
        self.window = args.window
        self.sessions = {}
        self.connections = 0
        self.live = set()
        self.report_file = open(args.report_file, "a") if args.report_file else None

    def report(self, record):
        if self.report_file:
            self.report_file.write(json.dumps(record) + "\n")
            self.report_file.flush()

    async def accept(self, reader, writer):
        self.connections += 1
        log("connection %d accepted" % self.connections)
        connection = Connection(self, reader, writer, self.connections)
        self.live.add(connection)
        try:
            await connection.run()
        finally:
            self.live.discard(connection)

    def open_windows(self):
        for connection in list(self.live):
            for stream_id in list(connection.streams):
                try:
                    connection.h2.increment_flow_control_window(self.window, stream_id)
                except h2.exceptions.H2Error:
                    continue
                log("connection %d fault: window of stream %d opened" %
                    (connection.index, stream_id))
            connection.flush()


async def echo_connection(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.write_eof()
    except OSError:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--backend")
    parser.add_argument("--psk", default="12345678")
    parser.add_argument("--path", default="/")
    parser.add_argument("--listen", action="append")
    parser.add_argument("--ready-file")
    parser.add_argument("--report-file")
    parser.add_argument("--window", type=int, default=65535)
    parser.add_argument("--max-skew", type=float, default=120)
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()

    server = Server(args)
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, server.open_windows)
    if server.backend is None:
        echo = await asyncio.start_server(echo_connection, "127.0.0.1", 0)
        server.backend = ("127.0.0.1", echo.sockets[0].getsockname()[1])
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listeners, ports = [], []
    for address in args.listen or ["127.0.0.1:0"]:
        host, port = address.rsplit(":", 1)
        listener = await asyncio.start_server(server.accept, host.strip("[]"), int(port),
                                              ssl=context)
        bound = listener.sockets[0].getsockname()
        print("xhttp-server ready %s:%d" % (bound[0], bound[1]), flush=True)
        listeners.append(listener)
        ports.append(bound[1])
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join("%d\n" % p for p in ports))
        os.rename(tmp, args.ready_file)
    await asyncio.gather(*(listener.serve_forever() for listener in listeners))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
