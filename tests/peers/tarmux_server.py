#!/usr/bin/python3
"""Tarmux test server: many streams over one TCP connection, each relayed to
a TCP backend. Plain TCP; TLS or REALITY go in front of it (stunnel, the
REALITY test server).

    tarmux_server.py --psk TEXT [--route KEY ...] [--backend HOST:PORT]
                     [--listen ADDR:PORT] [--ready-file FILE]
                     [--report-file FILE] [--control-file FILE]
                     [--window BYTES] [--max-skew SECS] [--ping-interval SECS]
                     [--go-away-after N] [--allow CIDR ...]
                     [--identity-context TEXT] [--fault NAME[=VALUE] ...]

Wire format (all integers big-endian):
  The client first sends its opening header: salt (32), one identity block
  (16) per route key, the auth token (27), padding. The token is AES-256-GCM
  (zero nonce, no associated data) under BLAKE3-derive-key("tarnix auth token
  2", psk || salt) over [2, issue time (8), padding length (2)]. Identity
  block i is AES-256 (one block) under BLAKE3-derive-key(identity context,
  route key i || salt) of the first 16 bytes of BLAKE3(route key i+1), or of
  BLAKE3(psk) for the last key. The server knows the route (--route, in
  order; none by default) and checks every block. The identity context is
  22 ASCII bytes that client and server share: --identity-context, by
  default "tarnix tarmux identity".
  Then frames both ways: version 98 (1), type (1: 0 data, 1 window update,
  2 ping, 3 go away), flags (2: SYN 1, ACK 2, FIN 4, RST 8), stream id (4),
  length (4); only data frames have a body, of length bytes. A ping carries
  its value and a go-away its code (0 normal, 1 protocol error) in length.

Streams: the client opens odd ids with SYN (normally a window update whose
length grants its window beyond 256 KiB). Each side may send 262144 bytes
before the other's updates; the server grants its --window (default 262144)
in its ACK and sends a window update once half of it has been passed on to
the backend. Every stream is relayed to --backend; without --backend it is
echoed by an in-process echo. Loopback backends are dialled; others only
inside an --allow network. A backend that cannot be reached resets the stream
(window update with RST). FIN closes a direction (the backend's write side,
or the end of its data); RST drops the stream.

Protocol faults of the client (bad version or type, a data frame above the
server's window or the stream's receive window, a window over 2^32-1, a
duplicate SYN, a FIN twice, data after its FIN) are logged as "protocol
error: ..." and answered with go-away code 1, then the connection is closed.
Pings with SYN are answered with ACK and the same value. A client go-away is
answered with go-away code 0; after a go-away of the server, new streams are
refused with a window update carrying RST while open ones go on.

A wrong token, a wrong identity block, a token issued more than --max-skew
seconds (default 120; negative: no check) from now, or a salt seen before is
logged as "reject: ..." and the connection is closed without a byte, after
what the client sent has been read (at most 1 s).

Go-away on request: --go-away-after N sends it on each connection once the
N-th stream was accepted (0: right after the opening header). SIGUSR1, or
the word "go-away" written to --control-file (write a temporary file and
rename it; polled every 20 ms, removed once acted on), sends it on every
live connection; "close" there closes every live connection at once. Both
log "control: WORD on N connections".

--ping-interval S makes the server ping the client every S seconds
(counted in the report as server_pings_answered).

Ready: prints "tarmux-server ready ADDR:PORT" on stdout and, with
--ready-file, writes "PORT\\n" to that file (atomically). Log lines on
stderr, C numbering connections from 1 in order of arrival:
"connection C accepted", "connection C stream N open", "connection C reject:
...", "connection C protocol error: ...", "connection C client go-away code
K", "connection C go-away sent code K", "fault: ...", "control: ...".

Report (--report-file): one JSON line per connection once it ends:
connection (C), auth ("ok" or the reject reason), route_blocks, padding, streams (accepted),
refused, resets_from_client, pings_answered, ping_values (first 16),
server_pings_answered, client_go_away (code or null), go_away_sent,
protocol_errors, bytes_up, bytes_down, max_data_frame (largest body the
client sent), client_window_grants (length of each client SYN window
update), window_updates (received from the client), unknown_stream_frames.

Faults (--fault, repeatable or comma-separated):
  stall-window[=K]   never send a window update (and grant nothing in the
                     ACK) on any stream, or only on the K-th stream of each
                     connection (1 = the first)
  no-ping-reply      never answer a ping
  malformed=KIND     right after acknowledging the first stream of each
                     connection, send one of these, then no more stream
                     frames (ping replies and go-away still go out):
                       version   a header with version 0
                       type      a header with type 7
                       length    a data header with length 2^32-1, no body
                       window    a 1000-byte data frame, then one as long as
                                 the stream's whole initial window (beyond
                                 its receive window, within the frame limit)
                       overflow  a window update of 2^32-1 on the stream
  close-after=N      close the connection once N bytes of stream data went to
                     the client, on a frame boundary (0: as soon as the first
                     stream is opened, before acknowledging it)
  close-mid-frame=N  the same, but the frame that reaches N is cut: its header
                     and half of its body, then the close
  max-streams=N      refuse a stream while N are open on the connection, with
                     a window update carrying ACK and RST
"""

import argparse
import asyncio
import ipaddress
import json
import os
import signal
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blake3_py  # noqa: E402

from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

VERSION = 98
DATA, WINDOW_UPDATE, PING, GO_AWAY = range(4)
SYN, ACK, FIN, RST = 1, 2, 4, 8
NORMAL, PROTOCOL_ERROR = 0, 1
INITIAL_WINDOW = 262144
MAX_U32 = 0xFFFFFFFF
HEADER = struct.Struct(">BBHII")
TOKEN_CONTEXT = "tarnix auth token 2"
IDENTITY_CONTEXT = "tarnix tarmux identity"
READ_CHUNK = 65536


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def frame(kind, flags, stream, length, body=b""):
    return HEADER.pack(VERSION, kind, flags, stream, length) + body


def aes_block(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def identity_block(context, key, salt, next_item):
    subkey = blake3_py.derive_key(context, key + salt, 32)
    return aes_block(subkey, blake3_py.hash(next_item)[:16])


def open_token(psk, salt, token):
    """(issue time, value) of a valid token, else None."""
    subkey = blake3_py.derive_key(TOKEN_CONTEXT, psk + salt, 32)
    try:
        plain = AESGCM(subkey).decrypt(bytes(12), token, None)
    except InvalidTag:
        return None
    if len(plain) != 11 or plain[0] != 2:
        return None
    return struct.unpack(">QH", plain[1:])


class ProtocolFault(Exception):
    """A violation by the client; the session goes away with code 1."""


class Stream:
    def __init__(self, session, sid, ordinal, grant):
        self.session = session
        self.sid = sid
        server = session.server
        self.stalled = server.stall_all or server.stall_ordinal == ordinal
        self.max_window = server.window
        self.send_window = INITIAL_WINDOW + grant
        self.initial_send_window = self.send_window
        own_grant = 0 if self.stalled else self.max_window - INITIAL_WINDOW
        self.recv_window = INITIAL_WINDOW + own_grant
        self.own_grant = own_grant
        self.consumed = 0
        self.remote_fin = False
        self.window_grew = asyncio.Event()
        self.up_queue = asyncio.Queue()
        self.task = None

    def start(self):
        self.task = asyncio.ensure_future(self.run())

    def on_frame(self, kind, flags, length, body):
        if flags & RST:
            self.session.report["resets_from_client"] += 1
            self.session.drop(self)
            return
        if kind == WINDOW_UPDATE:
            self.session.report["window_updates"] += 1
            if self.send_window + length > MAX_U32:
                raise ProtocolFault("stream %d window above 2^32-1" % self.sid)
            self.send_window += length
            self.window_grew.set()
        else:
            if self.remote_fin and length:
                raise ProtocolFault("stream %d sent data after its FIN" % self.sid)
            if length > self.recv_window:
                raise ProtocolFault("stream %d sent %d bytes with a receive window of %d"
                                    % (self.sid, length, self.recv_window))
            self.recv_window -= length
            if body:
                self.up_queue.put_nowait(body)
        if flags & FIN:
            if self.remote_fin:
                raise ProtocolFault("stream %d sent FIN twice" % self.sid)
            self.remote_fin = True
            self.up_queue.put_nowait(None)

    async def run(self):
        try:
            reader, writer = await self.session.server.open_backend()
        except (OSError, ValueError) as e:
            log("stream %d: backend: %s" % (self.sid, e))
            self.session.send(frame(WINDOW_UPDATE, RST, self.sid, 0))
            self.session.forget(self)
            return
        try:
            up = asyncio.ensure_future(self.pump_up(writer))
            try:
                await self.pump_down(reader)
                await up
            finally:
                up.cancel()
            self.session.forget(self)
        except (ConnectionError, OSError):
            self.session.send(frame(WINDOW_UPDATE, RST, self.sid, 0))
            self.session.forget(self)
        finally:
            writer.close()

    async def pump_up(self, writer):
        """Client data to the backend; window updates as it is passed on."""
        while True:
            data = await self.up_queue.get()
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
            self.session.report["bytes_up"] += len(data)
            self.consumed += len(data)
            if not self.stalled and self.consumed >= self.max_window // 2:
                self.recv_window += self.consumed
                self.session.send(frame(WINDOW_UPDATE, 0, self.sid, self.consumed))
                self.consumed = 0

    async def pump_down(self, reader):
        """Backend data to the client, never beyond the send window."""
        while True:
            data = await reader.read(READ_CHUNK)
            if not data:
                break
            while data:
                while self.send_window == 0:
                    self.window_grew.clear()
                    await self.window_grew.wait()
                n = min(len(data), self.send_window)
                self.send_window -= n
                await self.session.send_data(self.sid, data[:n])
                data = data[n:]
        self.session.send(frame(WINDOW_UPDATE, FIN, self.sid, 0))


class Session:
    def __init__(self, server, reader, writer):
        self.server = server
        server.connections += 1
        self.number = server.connections
        self.reader = reader
        self.writer = writer
        self.streams = {}
        self.accepted = 0
        self.local_go_away = False
        self.mute = False
        self.closed = False
        self.read_task = None
        self.ping_task = None
        self.server_pings = {}
        self.bytes_down = 0
        self.report = {
            "connection": self.number,
            "auth": None,
            "route_blocks": None,
            "padding": None,
            "streams": 0,
            "refused": 0,
            "resets_from_client": 0,
            "pings_answered": 0,
            "ping_values": [],
            "server_pings_answered": 0,
            "client_go_away": None,
            "go_away_sent": None,
            "protocol_errors": [],
            "bytes_up": 0,
            "bytes_down": 0,
            "max_data_frame": 0,
            "client_window_grants": [],
            "window_updates": 0,
            "unknown_stream_frames": 0,
        }

    # -- output

    def send(self, data, session_level=False):
        """Queues frames; after a malformed frame only session-level frames
        (ping replies, go-away) still go out."""
        if not self.closed and (session_level or not self.mute):
            self.writer.write(data)

    async def drain(self):
        if not self.closed:
            try:
                await self.writer.drain()
            except (ConnectionError, OSError):
                self.terminate()

    async def send_data(self, sid, body):
        close_at = self.server.close_after
        if close_at is not None and not self.closed and self.bytes_down + len(body) >= close_at:
            if self.server.close_mid_frame:
                self.send(frame(DATA, 0, sid, len(body), body[: len(body) // 2]))
                log("fault: data frame cut, closing")
            else:
                self.send(frame(DATA, 0, sid, len(body), body))
                log("fault: closing after %d bytes" % (self.bytes_down + len(body)))
            self.bytes_down += len(body)
            self.report["bytes_down"] = self.bytes_down
            self.terminate()
            return
        self.send(frame(DATA, 0, sid, len(body), body))
        self.bytes_down += len(body)
        self.report["bytes_down"] = self.bytes_down
        await self.drain()

    def go_away(self, code):
        if self.local_go_away or self.closed:
            return False
        self.send(frame(GO_AWAY, 0, 0, code), True)
        self.local_go_away = True
        self.report["go_away_sent"] = code
        log("connection %d go-away sent code %d" % (self.number, code))
        return True

    def terminate(self):
        """Closes the connection at once; the frame reader ends."""
        if self.closed:
            return
        self.closed = True
        self.writer.close()
        if self.read_task is not None:
            self.read_task.cancel()

    # -- streams

    def forget(self, stream):
        if self.streams.get(stream.sid) is stream:
            del self.streams[stream.sid]

    def drop(self, stream):
        self.forget(stream)
        if stream.task is not None:
            stream.task.cancel()

    def open_stream(self, sid, kind, flags, length, body):
        server = self.server
        if flags & RST:
            # Released before it was ever used: nothing to open.
            self.report["resets_from_client"] += 1
            return
        if self.local_go_away:
            self.report["refused"] += 1
            self.send(frame(WINDOW_UPDATE, RST, sid, 0))
            return
        if server.max_streams is not None and len(self.streams) >= server.max_streams:
            self.report["refused"] += 1
            log("fault: stream %d refused over the limit" % sid)
            self.send(frame(WINDOW_UPDATE, ACK | RST, sid, 0))
            return
        self.accepted += 1
        self.report["streams"] = self.accepted
        if server.close_after == 0:
            log("fault: closing at the first stream")
            self.terminate()
            return
        grant = length if kind == WINDOW_UPDATE else 0
        if kind == WINDOW_UPDATE:
            self.report["client_window_grants"].append(length)
            if INITIAL_WINDOW + length > MAX_U32:
                raise ProtocolFault("stream %d window above 2^32-1" % sid)
        stream = Stream(self, sid, self.accepted, grant)
        self.streams[sid] = stream
        log("connection %d stream %d open" % (self.number, sid))
        self.send(frame(WINDOW_UPDATE, ACK, sid, stream.own_grant))
        if kind == DATA:
            stream.on_frame(kind, flags & ~SYN, length, body)
        elif flags & FIN:
            stream.on_frame(kind, FIN, 0, b"")
        stream.start()
        if self.accepted == 1 and server.malformed:
            self.send_malformed(stream)
        if server.go_away_after == self.accepted:
            self.go_away(NORMAL)

    def send_malformed(self, stream):
        kind = self.server.malformed
        sid = stream.sid
        if kind == "version":
            out = HEADER.pack(0, WINDOW_UPDATE, 0, sid, 0)
        elif kind == "type":
            out = HEADER.pack(VERSION, 7, 0, sid, 0)
        elif kind == "length":
            out = HEADER.pack(VERSION, DATA, 0, sid, MAX_U32)
        elif kind == "window":
            out = frame(DATA, 0, sid, 1000, bytes(1000))
            big = stream.initial_send_window
            out += frame(DATA, 0, sid, big, bytes(big))
        else:  # overflow
            out = frame(WINDOW_UPDATE, 0, sid, MAX_U32)
        self.send(out)
        log("fault: malformed %s sent" % kind)
        self.mute = True

    # -- input

    async def read_frames(self):
        while True:
            head = await self.reader.readexactly(HEADER.size)
            version, kind, flags, sid, length = HEADER.unpack(head)
            if version != VERSION:
                raise ProtocolFault("version %d" % version)
            if kind > GO_AWAY:
                raise ProtocolFault("type %d" % kind)
            body = b""
            if kind == DATA:
                if length > self.server.window:
                    raise ProtocolFault("data frame of %d bytes above the window %d"
                                        % (length, self.server.window))
                body = await self.reader.readexactly(length)
                self.report["max_data_frame"] = max(self.report["max_data_frame"], length)
            if kind == PING:
                self.on_ping(flags, length)
            elif kind == GO_AWAY:
                self.report["client_go_away"] = length
                log("connection %d client go-away code %d" % (self.number, length))
                self.go_away(NORMAL)
            elif flags & SYN:
                if sid in self.streams:
                    raise ProtocolFault("duplicate stream %d" % sid)
                self.open_stream(sid, kind, flags, length, body)
            elif sid in self.streams:
                self.streams[sid].on_frame(kind, flags, length, body)
            else:
                self.report["unknown_stream_frames"] += 1

    def on_ping(self, flags, value):
        if flags & SYN:
            if len(self.report["ping_values"]) < 16:
                self.report["ping_values"].append(value)
            if not self.server.no_ping_reply:
                self.report["pings_answered"] += 1
                self.send(frame(PING, ACK, 0, value), True)
        elif flags & ACK and self.server_pings.pop(value, None) is not None:
            self.report["server_pings_answered"] += 1

    async def ping_loop(self, interval):
        value = 0
        while True:
            await asyncio.sleep(interval)
            value = (value + 1) & MAX_U32
            self.server_pings[value] = time.monotonic()
            self.send(frame(PING, SYN, 0, value))

    async def authenticate(self):
        server = self.server
        salt = await self.reader.readexactly(32)
        blocks = await self.reader.readexactly(16 * len(server.route))
        token = await self.reader.readexactly(27)
        opened = open_token(server.psk, salt, token)
        if opened is None:
            return "bad token"
        chain = server.route + [server.psk]
        for i, key in enumerate(server.route):
            want = identity_block(server.identity_context, key, salt, chain[i + 1])
            if blocks[16 * i : 16 * i + 16] != want:
                return "bad identity block %d" % i
        issued, padding = opened
        skew = abs(time.time() - issued)
        if server.max_skew >= 0 and skew > server.max_skew:
            return "token time off by %d s" % skew
        if salt in server.salts:
            return "replayed salt"
        server.salts.add(salt)
        await self.reader.readexactly(padding)
        self.report["route_blocks"] = len(server.route)
        self.report["padding"] = padding
        return "ok"

    async def drain_input(self):
        """Reads what the client sent (at most 1 s) so the close is clean."""
        try:
            while await asyncio.wait_for(self.reader.read(READ_CHUNK), 1):
                pass
        except (asyncio.TimeoutError, ConnectionError, OSError):
            pass

    async def serve(self):
        self.server.sessions.add(self)
        log("connection %d accepted" % self.number)
        try:
            try:
                auth = await asyncio.wait_for(self.authenticate(), 10)
            except asyncio.TimeoutError:
                auth = "opening header timed out"
            self.report["auth"] = auth
            if auth != "ok":
                log("connection %d reject: %s" % (self.number, auth))
                await self.drain_input()
                return
            if self.server.go_away_after == 0:
                self.go_away(NORMAL)
            if self.server.ping_interval > 0:
                self.ping_task = asyncio.ensure_future(self.ping_loop(self.server.ping_interval))
            self.read_task = asyncio.ensure_future(self.read_frames())
            try:
                await self.read_task
            except ProtocolFault as e:
                self.report["protocol_errors"].append(str(e))
                log("connection %d protocol error: %s" % (self.number, e))
                self.go_away(PROTOCOL_ERROR)
                await self.drain()
            except asyncio.CancelledError:
                if not self.closed:
                    raise
        except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
            log("connection ended: %r" % e)
        finally:
            if self.ping_task is not None:
                self.ping_task.cancel()
            for stream in list(self.streams.values()):
                self.drop(stream)
            self.terminate()
            self.server.sessions.discard(self)
            self.server.write_report(self.report)


class Server:
    def __init__(self, args):
        self.psk = args.psk.encode()
        self.route = [r.encode() for r in args.route]
        self.identity_context = args.identity_context
        self.window = args.window
        if self.window < INITIAL_WINDOW:
            raise SystemExit("--window must be at least %d" % INITIAL_WINDOW)
        self.max_skew = args.max_skew
        self.ping_interval = args.ping_interval
        self.go_away_after = args.go_away_after
        self.allow = [ipaddress.ip_network(n) for n in args.allow]
        self.backend = None
        if args.backend:
            host, port = args.backend.rsplit(":", 1)
            self.backend = (host.strip("[]"), int(port))
        self.report_file = args.report_file
        self.sessions = set()
        self.connections = 0
        self.salts = set()
        self.stall_all = False
        self.stall_ordinal = None
        self.no_ping_reply = False
        self.malformed = None
        self.close_after = None
        self.close_mid_frame = False
        self.max_streams = None
        for name in (f for switches in args.fault for f in switches.split(",") if f):
            name, _, value = name.partition("=")
            if name == "stall-window":
                if value:
                    self.stall_ordinal = int(value)
                else:
                    self.stall_all = True
            elif name == "no-ping-reply":
                self.no_ping_reply = True
            elif name == "malformed":
                if value not in ("version", "type", "length", "window", "overflow"):
                    raise SystemExit("unknown malformed kind %r" % value)
                self.malformed = value
            elif name in ("close-after", "close-mid-frame"):
                self.close_after = int(value)
                self.close_mid_frame = name == "close-mid-frame"
            elif name == "max-streams":
                self.max_streams = int(value)
            else:
                raise SystemExit("unknown fault %r" % name)

    async def open_backend(self):
        host, port = self.backend
        if host == "localhost":
            host = "127.0.0.1"
        addr = ipaddress.ip_address(host)
        if not (addr.is_loopback or any(addr in net for net in self.allow)):
            raise ValueError("backend %s not allowed" % addr)
        return await asyncio.open_connection(str(addr), port)

    def write_report(self, report):
        if not self.report_file:
            return
        with open(self.report_file, "a") as f:
            f.write(json.dumps(report) + "\n")

    def control(self, word):
        sessions = [s for s in self.sessions if s.report["auth"] == "ok" and not s.closed]
        for s in sessions:
            if word == "go-away":
                s.go_away(NORMAL)
            elif word == "close":
                s.terminate()
        log("control: %s on %d connections" % (word, len(sessions)))

    async def watch_control_file(self, path):
        while True:
            await asyncio.sleep(0.02)
            try:
                with open(path) as f:
                    word = f.read().strip()
            except FileNotFoundError:
                continue
            os.unlink(path)
            if word in ("go-away", "close"):
                self.control(word)
            else:
                log("control: unknown word %r" % word)

    async def handle(self, reader, writer):
        await Session(self, reader, writer).serve()


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(READ_CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--psk", required=True)
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--backend")
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--ready-file")
    parser.add_argument("--report-file")
    parser.add_argument("--control-file")
    parser.add_argument("--window", type=int, default=INITIAL_WINDOW)
    parser.add_argument("--max-skew", type=float, default=120)
    parser.add_argument("--ping-interval", type=float, default=0)
    parser.add_argument("--go-away-after", type=int)
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--identity-context", default=IDENTITY_CONTEXT)
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()

    server = Server(args)
    if server.backend is None:
        echo_listener = await asyncio.start_server(echo, "127.0.0.1", 0)
        server.backend = ("127.0.0.1", echo_listener.sockets[0].getsockname()[1])
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, server.control, "go-away")
    if args.control_file:
        asyncio.ensure_future(server.watch_control_file(args.control_file))
    host, port = args.listen.rsplit(":", 1)
    listener = await asyncio.start_server(server.handle, host.strip("[]"), int(port))
    bound = listener.sockets[0].getsockname()
    print("tarmux-server ready %s:%d" % (bound[0], bound[1]), flush=True)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % bound[1])
        os.replace(tmp, args.ready_file)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
