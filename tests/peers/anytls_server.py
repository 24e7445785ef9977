#!/usr/bin/python3
"""AnyTLS test server: TLS in front of the AnyTLS framing, one proxied stream
per connection.

    anytls_server.py --password P --cert PEM --key PEM
                     [--listen 127.0.0.1:PORT] [--ready-file FILE]
                     [--scheme-file FILE] [--allow CIDR ...] [--host NAME=ADDR ...]
                     [--report-file FILE] [--fault NAME ...]

Wire format, as the documents give it (all integers big-endian):
  client first, not a frame: SHA-256(password) (32), padding length p (2),
  p padding bytes;
  then frames: command (1), stream id (4), length (2), data.
  Commands: 0 waste, 1 open stream, 2 data, 3 close stream, 4 client
  settings, 5 alert, 6 update padding scheme, 7 open acknowledgement,
  8 heartbeat request, 9 heartbeat response, 10 server settings.

The client's first frames are its settings (lines key=value: v, client,
padding-md5), the open of stream 1 and a data frame with the target in SOCKS5
address form; then data frames. When the client's padding-md5 differs from
the MD5 of this server's scheme text, the server sends its scheme in an
update frame. The server pads its own first packets with waste frames to the
sizes its scheme draws, as the client does, and answers an open with an open
acknowledgement and server settings "v=2".

A wrong password hash closes the connection without a byte (logged
"reject: bad password").

Targets: the name "echo" (any port) is an in-process echo. Loopback
addresses and "localhost" are dialled; other addresses only inside an
--allow network; other names only through --host mappings. Anything else is
refused with an alert frame. Nothing leaves the machine.

Ready: prints "anytls-server ready 127.0.0.1:PORT" and, with --ready-file,
writes "PORT\\n" to that file (atomically).

Report (--report-file): one JSON line per connection once it ends, with
  password_ok, auth_padding, settings (dict), settings_order (list of keys),
  target, client_waste (sizes of the client's waste frames after the
  handshake packet), handshake_waste, heartbeat_responses, bytes_up,
  bytes_down.

Faults (--fault, repeatable or comma-separated):
  alert             after the first data from the target, send an alert
  bad-frame         after the first data, send a frame header promising more
                    bytes than follow, then close the TLS session cleanly
  close-mid-stream  after the first data frame, close the TLS session at a
                    frame boundary (the rest of the target's data is lost)
  fin-early         send a close-stream frame first, then the data anyway
  heartbeat         send a heartbeat request before the first data frame
  empty-data        send an empty data frame before every data frame
  bad-scheme        send an update frame whose text lacks "stop" first
"""

import argparse
import asyncio
import hashlib
import hmac
import ipaddress
import json
import os
import random
import secrets
import socket
import ssl
import struct
import sys

DEFAULT_SCHEME = (
    "stop=10\n"
    "    0=22-58\n"
    "    1=180-460\n"
    "    2=480-1050,c,200-580,c,400-880\n"
    "    3=42-130\n"
    "    4=320-1100,c,180-540\n"
    "    5=78-240\n"
    "    6=400-960,c,260-720\n"
    "    7=60-180\n"
    "    8=380-1080\n"
    "    9=70-220"
).encode()

WASTE, SYN, PSH, FIN, SETTINGS, ALERT, UPDATE, SYNACK, HEART_REQ, HEART_RESP, SERVER_SETTINGS = range(11)
MAX_DATA = 65535


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Scheme:
    """The padding scheme text: stop, and per packet index a size list."""

    def __init__(self, raw: bytes):
        self.raw = raw
        self.md5 = hashlib.md5(raw).hexdigest()
        self.entries = {}
        for line in raw.decode("utf-8", "replace").split("\n"):
            line = line.rstrip("\r")
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            self.entries[key.strip()] = value.strip()
        self.stop = int(self.entries["stop"])

    def first_size(self, index):
        """The first item of the packet's list: None, -1 (check mark) or a
        drawn size."""
        if index >= self.stop or str(index) not in self.entries:
            return None
        for item in self.entries[str(index)].split(","):
            item = item.strip()
            if item == "c":
                return -1
            if "-" not in item:
                continue
            lo, hi = item.split("-", 1)
            try:
                lo, hi = int(lo), int(hi)
            except ValueError:
                continue
            if lo <= 0 or hi <= 0:
                continue
            return random.randint(min(lo, hi), max(lo, hi))
        return None

    def range_of(self, index):
        """The bounds of the first range of a packet, for reports."""
        for item in self.entries.get(str(index), "").split(","):
            if "-" in item:
                lo, hi = (int(x) for x in item.split("-", 1))
                return min(lo, hi), max(lo, hi)
        return None


def frame(command, data=b"", stream=1):
    assert len(data) <= MAX_DATA
    return struct.pack(">BIH", command, stream, len(data)) + data


def parse_address(data):
    """SOCKS5 address form: (host, port)."""
    kind = data[0]
    if kind == 1:
        return str(ipaddress.IPv4Address(data[1:5])), struct.unpack(">H", data[5:7])[0]
    if kind == 4:
        return str(ipaddress.IPv6Address(data[1:17])), struct.unpack(">H", data[17:19])[0]
    if kind == 3:
        n = data[1]
        return data[2 : 2 + n].decode(), struct.unpack(">H", data[2 + n : 4 + n])[0]
    raise ValueError("bad address type %d" % kind)


class Connection:
    def __init__(self, server, reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.packets = 2  # packets this side sent, counted like the client
        self.report = {
            "password_ok": False,
            "client_waste": [],
            "heartbeat_responses": 0,
            "bytes_up": 0,
            "bytes_down": 0,
        }
        self.faults = server.faults

    async def read_frame(self):
        header = await self.reader.readexactly(7)
        command, stream, length = struct.unpack(">BIH", header)
        data = await self.reader.readexactly(length) if length else b""
        return command, stream, data

    async def send_packet(self, frames: bytes):
        """One write; padded like the client's packets while the scheme says."""
        size = self.server.scheme.first_size(self.packets)
        if size is not None and size >= 0 and len(frames) < size:
            frames += frame(WASTE, bytes(min(max(size - len(frames) - 7, 0), MAX_DATA)))
        self.packets += 1
        self.writer.write(frames)
        await self.writer.drain()

    async def close_clean(self):
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, ssl.SSLError):
            pass

    async def handshake(self):
        digest = await self.reader.readexactly(32)
        expected = hashlib.sha256(self.server.password).digest()
        if not hmac.compare_digest(digest, expected):
            log("reject: bad password")
            # Take what the client already sent, so that the close is a
            # clean one and not a reset over unread bytes.
            try:
                while await asyncio.wait_for(self.reader.read(65536), 1):
                    pass
            except asyncio.TimeoutError:
                pass
            return None
        self.report["password_ok"] = True
        (padding,) = struct.unpack(">H", await self.reader.readexactly(2))
        await self.reader.readexactly(padding)
        self.report["auth_padding"] = padding
        target = None
        # Settings, open and the target come in the handshake packet; its
        # waste frame closes it.
        while True:
            command, stream, data = await self.read_frame()
            if command == SETTINGS:
                lines = data.decode().split("\n")
                self.report["settings_order"] = [l.split("=", 1)[0] for l in lines]
                self.report["settings"] = dict(l.split("=", 1) for l in lines)
            elif command == SYN:
                pass
            elif command == PSH and target is None:
                target = parse_address(data)
                self.report["target"] = "%s:%d" % target
            elif command == WASTE:
                self.report["handshake_waste"] = len(data)
                break
            else:
                log("reject: command %d in the handshake" % command)
                return None
        settings = self.report.get("settings", {})
        if settings.get("v") != "2" or target is None:
            log("reject: settings %r target %r" % (settings, target))
            return None
        first = b""
        if "bad-scheme" in self.faults:
            first += frame(UPDATE, b"0=1-2\n1=3-4", 0)
        if settings.get("padding-md5") != self.server.scheme.md5:
            first += frame(UPDATE, self.server.scheme.raw, 0)
        first += frame(SERVER_SETTINGS, b"v=2", 0) + frame(SYNACK)
        if "fin-early" in self.faults:
            first += frame(FIN)
        await self.send_packet(first)
        return target

    async def open_target(self, host, port):
        if host == "echo":
            return None
        host = self.server.hosts.get(host, host)
        if host == "localhost":
            host = "127.0.0.1"
        addr = ipaddress.ip_address(host)  # names without a mapping fail here
        if not (addr.is_loopback or any(addr in net for net in self.server.allow)):
            raise ValueError("target %s not allowed" % addr)
        return await asyncio.open_connection(str(addr), port)

    async def up(self, target_writer, echo_queue):
        """Client frames to the target."""
        while True:
            try:
                command, stream, data = await self.read_frame()
            except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
                break
            if command == PSH:
                self.report["bytes_up"] += len(data)
                if target_writer is not None:
                    target_writer.write(data)
                    await target_writer.drain()
                elif data:
                    await echo_queue.put(data)
            elif command == WASTE:
                self.report["client_waste"].append(len(data))
            elif command == HEART_RESP:
                self.report["heartbeat_responses"] += 1
            elif command == FIN:
                break
        if target_writer is not None:
            try:
                target_writer.write_eof()
            except (OSError, RuntimeError):
                pass
        else:
            await echo_queue.put(None)

    async def down(self, target_reader, echo_queue):
        """Target bytes to the client; the faults act on the first data."""
        first = True
        while True:
            if target_reader is not None:
                data = await target_reader.read(MAX_DATA)
            else:
                data = await echo_queue.get()
            if not data:
                break
            self.report["bytes_down"] += len(data)
            out = b""
            if first and "heartbeat" in self.faults:
                out += frame(HEART_REQ)
            if "empty-data" in self.faults:
                out += frame(PSH)
            out += frame(PSH, data)
            await self.send_packet(out)
            if first:
                first = False
                if "alert" in self.faults:
                    await self.send_packet(frame(ALERT, b"target says no"))
                    return
                if "bad-frame" in self.faults:
                    self.writer.write(struct.pack(">BIH", PSH, 1, 1000) + b"short")
                    await self.writer.drain()
                    return
                if "close-mid-stream" in self.faults:
                    return
        await self.send_packet(frame(FIN))

    async def serve(self):
        try:
            target = await self.handshake()
            if target is None:
                return
            try:
                opened = await self.open_target(*target)
            except (OSError, ValueError) as e:
                log("refuse target %s:%d: %s" % (target[0], target[1], e))
                await self.send_packet(frame(ALERT, str(e).encode()[:200]))
                return
            echo_queue = asyncio.Queue()
            target_reader, target_writer = opened if opened else (None, None)
            up = asyncio.ensure_future(self.up(target_writer, echo_queue))
            await self.down(target_reader, echo_queue)
            if self.faults & {"alert", "bad-frame", "close-mid-stream"}:
                up.cancel()
            else:
                # The client may still be sending; its end or the close
                # finishes the connection.
                try:
                    await asyncio.wait_for(up, 30)
                except asyncio.TimeoutError:
                    up.cancel()
            if target_writer is not None:
                target_writer.close()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError) as e:
            log("connection ended: %r" % e)
        finally:
            await self.close_clean()
            self.server.write_report(self.report)


class Server:
    def __init__(self, args):
        self.password = args.password.encode()
        self.scheme = Scheme(open(args.scheme_file, "rb").read() if args.scheme_file else DEFAULT_SCHEME)
        self.allow = [ipaddress.ip_network(n) for n in args.allow]
        self.hosts = dict(h.split("=", 1) for h in args.host)
        self.faults = set(f for switches in args.fault for f in switches.split(",") if f)
        self.report_file = args.report_file

    def write_report(self, report):
        if not self.report_file:
            return
        with open(self.report_file, "a") as f:
            f.write(json.dumps(report) + "\n")

    async def handle(self, reader, writer):
        await Connection(self, reader, writer).serve()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--ready-file")
    parser.add_argument("--scheme-file")
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--report-file")
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args()

    server = Server(args)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    host, port = args.listen.rsplit(":", 1)
    listener = await asyncio.start_server(server.handle, host, int(port), ssl=context)
    bound = listener.sockets[0].getsockname()
    print("anytls-server ready %s:%d" % (bound[0], bound[1]), flush=True)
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
