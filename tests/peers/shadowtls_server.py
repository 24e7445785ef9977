#!/usr/bin/python3
"""ShadowTLS test server (versions 2 and 3), TCP, for loopback and test namespaces.

    shadowtls_server.py --password P --cover HOST:PORT [--version 3|2]
                        [--listen ADDR:PORT] [--backend HOST:PORT]
                        [--ready-file FILE] [--fault NAME]

The cover handshake is relayed to a real TLS server (--cover, for instance
`openssl s_server`); after it, the client's data travels in records that carry
the header of TLS application data and the server switches to those:

Version 3
  * The ClientHello's 32-byte session id must be 28 bytes followed by the first
    4 bytes of HMAC-SHA1(password, ClientHello message with those 4 bytes
    zeroed). A hello that fails this (wrong password, a plain TLS client) is
    relayed to the cover server untouched both ways: the server then behaves
    as a plain TCP relay in front of the cover server.
  * The cover server's ServerHello gives the ServerRandom SR. Every later
    application-data record from the cover server is masked (XOR with
    SHA-256(password || SR), repeating) and gets a 4-byte tag in front, the
    first 4 bytes of a running HMAC-SHA1(password) fed SR and then each masked
    payload.
  * The first client application-data record whose payload starts with the
    tag of a running HMAC-SHA1(password) fed SR || "C" (fed the data, then the
    tag) starts the data phase; earlier client records go to the cover server.
    Server records of the data phase carry the tag of HMAC-SHA1(password) fed
    SR || "S" in the same way.

Version 2
  * Everything is relayed; every byte the cover server sends feeds
    HMAC-SHA1(password). The first client application-data record whose
    payload starts with the first 8 bytes of that HMAC (as it stood after one
    of the cover server's records) starts the data phase; its payload after
    those 8 bytes is data. Data records have no tags in either direction.

Data phase: the client's data goes to --backend (a TCP connection); without
--backend it is echoed in-process. Data back to the client goes in records of
at most 16384 bytes.

Ready: prints "shadowtls-server ready ADDR:PORT" and, with --ready-file,
writes "PORT\\n" to that file (atomically).

Faults (--fault) damage the first data record the server sends:
  bad-tag           one bit of its tag flipped (version 3)
  bad-version       version bytes 03 01 instead of 03 03 (version 3)
  close-mid-record  its header and half its payload, then the connection closes
  close-after-first the record whole, then the connection closes cleanly
  noise-first       an alert record and a record tagged like a cover-handshake
                    record go before it (version 3; both are to be skipped)
"""

import argparse
import asyncio
import hashlib
import hmac
import os
import struct
import sys

HANDSHAKE = 22
APPLICATION_DATA = 23
ALERT = 21
MAX_DATA_RECORD = 16384


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def hmac_sha1(password, *parts):
    mac = hmac.new(password, digestmod=hashlib.sha1)
    for p in parts:
        mac.update(p)
    return mac


def header(rtype, length, version=b"\x03\x03"):
    return bytes([rtype]) + version + struct.pack(">H", length)


async def read_record(reader):
    """(type, version, body) of the next record, or None at a clean end."""
    try:
        head = await reader.readexactly(5)
    except asyncio.IncompleteReadError as e:
        if e.partial:
            raise
        return None
    (length,) = struct.unpack(">H", head[3:5])
    body = await reader.readexactly(length)
    return head[0], head[1:3], body


def raw(record):
    rtype, version, body = record
    return bytes([rtype]) + version + struct.pack(">H", len(body)) + body


def session_id_valid(password, hello):
    """hello: the ClientHello message, 4-byte handshake header first."""
    if len(hello) < 71 or hello[0] != 1 or hello[38] != 32:
        return False
    sid = hello[39:71]
    mac = hmac_sha1(password, hello[:39], sid[:28], b"\0" * 4, hello[71:])
    return hmac.compare_digest(mac.digest()[:4], sid[28:])


def xor_mask(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def relay_plain(cr, cw, vr, vw):
    await asyncio.gather(pipe(cr, vw), pipe(vr, cw))


def close(writer):
    try:
        writer.close()
    except Exception:
        pass


class DataPhase:
    """Carries data between the client's records and the backend (or echo)."""

    def __init__(self, args, cr, cw, seal, open_record, noise):
        self.args = args
        self.cr, self.cw = cr, cw
        self.seal = seal  # data -> record payload (and version)
        self.open_record = open_record  # record -> data, or None when forged
        self.noise = noise  # records to send before the first (fault noise-first)
        self.first_sent = False

    async def send(self, data):
        while data:
            chunk, data = data[:MAX_DATA_RECORD], data[MAX_DATA_RECORD:]
            payload, version = self.seal(chunk)
            fault = self.args.fault if not self.first_sent else None
            self.first_sent = True
            if fault == "bad-tag":
                payload = bytes([payload[0] ^ 0x01]) + payload[1:]
            if fault == "bad-version":
                version = b"\x03\x01"
            if fault == "noise-first":
                for rec in self.noise():
                    self.cw.write(rec)
            record = header(APPLICATION_DATA, len(payload), version) + payload
            if fault == "close-mid-record":
                self.cw.write(record[: 5 + len(payload) // 2])
                await self.cw.drain()
                self.cw.write_eof()
                raise ConnectionAbortedError("fault close-mid-record")
            self.cw.write(record)
            await self.cw.drain()
            if fault == "close-after-first":
                self.cw.write_eof()
                raise ConnectionAbortedError("fault close-after-first")

    async def run(self, first_data):
        if self.args.backend:
            host, port = self.args.backend.rsplit(":", 1)
            br, bw = await asyncio.open_connection(host, int(port))
        else:
            queue = asyncio.Queue()
            br, bw = None, None

        async def from_client(first):
            try:
                data = first
                while True:
                    if data:
                        if bw:
                            bw.write(data)
                            await bw.drain()
                        else:
                            await queue.put(data)
                    rec = await read_record(self.cr)
                    if rec is None:
                        break
                    if rec[0] != APPLICATION_DATA:
                        data = b""
                        continue
                    data = self.open_record(rec)
                    if data is None:
                        log("reject: client record fails its tag")
                        break
            except (ConnectionError, asyncio.IncompleteReadError) as e:
                log("client side ended:", repr(e))
            finally:
                if bw:
                    try:
                        bw.write_eof()
                    except (OSError, RuntimeError):
                        pass
                else:
                    await queue.put(None)

        async def to_client():
            try:
                while True:
                    if br:
                        data = await br.read(65536)
                    else:
                        data = await queue.get()
                    if not data:
                        break
                    await self.send(data)
                self.cw.write_eof()
            except (ConnectionError, asyncio.IncompleteReadError, OSError) as e:
                log("server side ended:", repr(e))

        await asyncio.gather(from_client(first_data), to_client())
        if bw:
            close(bw)


async def handle_v3(args, cr, cw, hello, cleanup):
    password = args.password.encode()
    vr, vw = await open_cover(args, cleanup)
    vw.write(raw(hello))
    if hello[0] != HANDSHAKE or not session_id_valid(password, hello[2]):
        log("session id not valid: plain relay to the cover server")
        await relay_plain(cr, cw, vr, vw)
        return
    state = {"sr": None, "mask": None, "hs_mac": None, "switched": False}

    async def cover_to_client():
        try:
            while not state["switched"]:
                rec = await read_record(vr)
                if rec is None or state["switched"]:
                    break
                rtype, version, body = rec
                if rtype == HANDSHAKE and len(body) > 38 and body[0] == 2:
                    sr = body[6:38]
                    state["sr"] = sr
                    state["mask"] = hashlib.sha256(password + sr).digest()
                    state["hs_mac"] = hmac_sha1(password, sr)
                elif rtype == APPLICATION_DATA and state["sr"] is not None:
                    masked = xor_mask(body, state["mask"])
                    state["hs_mac"].update(masked)
                    body = state["hs_mac"].copy().digest()[:4] + masked
                cw.write(header(rtype, len(body), version) + body)
                await cw.drain()
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            log("cover side ended:", repr(e))
        if not state["switched"]:
            # The cover server ended the connection before the data phase.
            try:
                cw.write_eof()
            except (OSError, RuntimeError):
                pass

    cover_task = asyncio.create_task(cover_to_client())
    cleanup.append(cover_task.cancel)
    client_mac = None
    first = None
    while True:
        rec = await read_record(cr)
        if rec is None:
            cover_task.cancel()
            close(vw)
            return
        rtype, version, body = rec
        if rtype == APPLICATION_DATA and state["sr"] is not None and len(body) >= 4:
            if client_mac is None:
                client_mac = hmac_sha1(password, state["sr"], b"C")
            trial = client_mac.copy()
            trial.update(body[4:])
            tag = trial.digest()[:4]
            if version == b"\x03\x03" and hmac.compare_digest(tag, body[:4]):
                trial.update(tag)
                client_mac = trial
                first = body[4:]
                break
        vw.write(raw(rec))
        await vw.drain()
    state["switched"] = True
    cover_task.cancel()
    close(vw)
    log("data phase (version 3)")
    sr = state["sr"]
    server_mac = hmac_sha1(password, sr, b"S")
    macs = {"client": client_mac}

    def seal(data):
        server_mac.update(data)
        tag = server_mac.copy().digest()[:4]
        server_mac.update(tag)
        return tag + data, b"\x03\x03"

    def open_record(rec):
        _, version, body = rec
        if version != b"\x03\x03" or len(body) < 4:
            return None
        trial = macs["client"].copy()
        trial.update(body[4:])
        tag = trial.digest()[:4]
        if not hmac.compare_digest(tag, body[:4]):
            return None
        trial.update(tag)
        macs["client"] = trial
        return body[4:]

    def noise():
        # An alert, then a record tagged from the handshake HMAC as a late
        # record of the cover handshake would be.
        masked = os.urandom(40)
        hs = state["hs_mac"]
        hs.update(masked)
        cover = hs.copy().digest()[:4] + masked
        return [header(ALERT, 2) + b"\x01\x00", header(APPLICATION_DATA, len(cover)) + cover]

    await DataPhase(args, cr, cw, seal, open_record, noise).run(first)


async def handle_v2(args, cr, cw, hello, cleanup):
    password = args.password.encode()
    vr, vw = await open_cover(args, cleanup)
    vw.write(raw(hello))
    mac = hmac_sha1(password)
    prefixes = set()
    state = {"switched": False}

    async def cover_to_client():
        try:
            while not state["switched"]:
                rec = await read_record(vr)
                if rec is None or state["switched"]:
                    break
                data = raw(rec)
                mac.update(data)
                prefixes.add(mac.copy().digest()[:8])
                cw.write(data)
                await cw.drain()
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            log("cover side ended:", repr(e))
        if not state["switched"]:
            # The cover server ended the connection before the data phase.
            try:
                cw.write_eof()
            except (OSError, RuntimeError):
                pass

    cover_task = asyncio.create_task(cover_to_client())
    cleanup.append(cover_task.cancel)
    while True:
        rec = await read_record(cr)
        if rec is None:
            cover_task.cancel()
            close(vw)
            return
        rtype, _, body = rec
        if rtype == APPLICATION_DATA and len(body) >= 8 and body[:8] in prefixes:
            first = body[8:]
            break
        vw.write(raw(rec))
        await vw.drain()
    state["switched"] = True
    cover_task.cancel()
    close(vw)
    log("data phase (version 2)")

    def seal(data):
        return data, b"\x03\x03"

    def open_record(rec):
        return rec[2]

    await DataPhase(args, cr, cw, seal, open_record, lambda: []).run(first)


async def open_cover(args, cleanup):
    host, port = args.cover.rsplit(":", 1)
    vr, vw = await asyncio.open_connection(host, int(port))
    # The cover server may serve one connection at a time: never leave one open.
    cleanup.append(lambda: close(vw))
    return vr, vw


async def handle(args, cr, cw):
    cleanup = []
    try:
        hello = await read_record(cr)
        if hello is None:
            return
        if args.version == 3:
            await handle_v3(args, cr, cw, hello, cleanup)
        else:
            await handle_v2(args, cr, cw, hello, cleanup)
    except (OSError, asyncio.IncompleteReadError) as e:
        log("connection ended:", repr(e))
    finally:
        for step in cleanup:
            step()
        close(cw)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password", required=True)
    parser.add_argument("--cover", required=True)
    parser.add_argument("--version", type=int, choices=(2, 3), default=3)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--backend")
    parser.add_argument("--ready-file")
    parser.add_argument(
        "--fault",
        choices=("bad-tag", "bad-version", "close-mid-record", "close-after-first", "noise-first"),
    )
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    server = await asyncio.start_server(lambda r, w: handle(args, r, w), host, int(port))
    bound = server.sockets[0].getsockname()[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % bound)
        os.replace(tmp, args.ready_file)
    print("shadowtls-server ready %s:%d" % (host, bound), flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
