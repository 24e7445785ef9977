#!/usr/bin/python3
"""Encrypted Client Hello test server: a small TLS 1.3 server (loopback only).

    ech_server.py --cert PEM --key PEM [--listen 127.0.0.1:PORT]
                  [--ready-file FILE] [--mode accept|reject]
                  [--kem x25519|p256] [--suites KDF:AEAD[,KDF:AEAD...]]
                  [--public-name NAME] [--max-name-length N]
                  [--hrr] [--record FILE]

It speaks one cipher suite (TLS_AES_128_GCM_SHA256), one group (X25519) and
signs with the ECDSA P-256 key given (ecdsa_secp256r1_sha256). Its HPKE
(RFC 9180, base mode, DHKEM X25519 or P-256, HKDF-SHA256/384/512,
AES-128/256-GCM, ChaCha20-Poly1305) is written here from the RFC on top of
python3-cryptography's X25519, P-256, HMAC and AEAD, apart from the client's.

At start it makes an ECH key pair and its ECHConfigList (version 0xfe0d,
config_id 7, the suites given), plus a second list under another key that it
hands out as retry configurations.

  accept  an outer ClientHello whose encrypted_client_hello matches the
          configuration is decrypted; the inner hello is rebuilt (session id
          from the outer one, ech_outer_extensions expanded) and the handshake
          runs on it, with the acceptance signal in the ServerHello random
          (and in the HelloRetryRequest with --hrr). Anything else goes on
          with the outer hello, as in reject.
  reject  the outer hello is used and EncryptedExtensions carries the retry
          configurations whenever the client offered ECH.
--hrr     the first ClientHello is answered with a HelloRetryRequest (cookie,
          X25519), the second one is then handled as above.
--record  after each ClientHello writes a JSON object describing the outer
          encrypted_client_hello extension (or {"present": false}), and
          whether it decrypted, to FILE.

Once the handshake is done every application record is echoed back. Alerts
received are logged on stderr as "alert LEVEL DESCRIPTION".

Ready: once listening, FILE gets "PORT CONFIGLIST_HEX RETRYLIST_HEX PRIVKEY_HEX\\n"
(atomically) and stdout "ech-server ready 127.0.0.1:PORT".
"""

import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

# ---------------------------------------------------------------- HPKE

KEM_P256, KEM_X25519 = 0x0010, 0x0020
KDF_HASH = {1: hashlib.sha256, 2: hashlib.sha384, 3: hashlib.sha512}
AEAD_KEY_LEN = {1: 16, 2: 32, 3: 32}
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def hkdf_extract(h, salt, ikm):
    return hmac.new(salt or bytes(h().digest_size), ikm, h).digest()


def hkdf_expand(h, prk, info, length):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), h).digest()
        out += block
        counter += 1
    return out[:length]


class HpkeContext:
    def __init__(self, aead_id, key, base_nonce):
        self.aead = AESGCM(key) if aead_id in (1, 2) else ChaCha20Poly1305(key)
        self.base_nonce = base_nonce
        self.seq = 0

    def _nonce(self):
        n = bytes(a ^ b for a, b in zip(self.base_nonce, self.seq.to_bytes(12, "big")))
        self.seq += 1
        return n

    def seal(self, aad, pt):
        return self.aead.encrypt(self._nonce(), pt, aad)

    def open(self, aad, ct):
        return self.aead.decrypt(self._nonce(), ct, aad)


class Hpke:
    def __init__(self, kem, kdf, aead):
        if kem not in (KEM_P256, KEM_X25519) or kdf not in KDF_HASH or aead not in AEAD_KEY_LEN:
            raise ValueError("unsupported HPKE suite")
        self.kem, self.kdf, self.aead = kem, kdf, aead
        self.kem_suite = b"KEM" + struct.pack(">H", kem)
        self.suite = b"HPKE" + struct.pack(">HHH", kem, kdf, aead)

    @staticmethod
    def _lx(h, suite, salt, label, ikm):
        return hkdf_extract(h, salt, b"HPKE-v1" + suite + label + ikm)

    @staticmethod
    def _le(h, suite, prk, label, info, length):
        return hkdf_expand(h, prk, struct.pack(">H", length) + b"HPKE-v1" + suite + label + info,
                           length)

    # -- KEM (always HKDF-SHA256, 32-byte secrets)
    def _pub_bytes(self, sk):
        pk = sk.public_key()
        if self.kem == KEM_X25519:
            return pk.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return pk.public_bytes(serialization.Encoding.X962,
                               serialization.PublicFormat.UncompressedPoint)

    def _load_pub(self, data):
        if self.kem == KEM_X25519:
            return x25519.X25519PublicKey.from_public_bytes(data)
        if len(data) != 65 or data[0] != 4:
            raise ValueError("not an uncompressed P-256 point")
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), data)

    def load_private(self, data):
        if self.kem == KEM_X25519:
            return x25519.X25519PrivateKey.from_private_bytes(data)
        return ec.derive_private_key(int.from_bytes(data, "big"), ec.SECP256R1())

    def private_bytes(self, sk):
        if self.kem == KEM_X25519:
            return sk.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                    serialization.NoEncryption())
        return sk.private_numbers().private_value.to_bytes(32, "big")

    def _dh(self, sk, pk):
        dh = sk.exchange(pk) if self.kem == KEM_X25519 else sk.exchange(ec.ECDH(), pk)
        if dh == bytes(len(dh)):
            raise ValueError("zero shared secret")
        return dh

    def derive_key_pair(self, ikm):
        h = hashlib.sha256
        prk = self._lx(h, self.kem_suite, b"", b"dkp_prk", ikm)
        if self.kem == KEM_X25519:
            sk = self.load_private(self._le(h, self.kem_suite, prk, b"sk", b"", 32))
            return sk, self._pub_bytes(sk)
        for counter in range(256):
            value = int.from_bytes(
                self._le(h, self.kem_suite, prk, b"candidate", bytes([counter]), 32), "big")
            if 0 < value < P256_ORDER:
                sk = ec.derive_private_key(value, ec.SECP256R1())
                return sk, self._pub_bytes(sk)
        raise ValueError("DeriveKeyPair failed")

    def generate_key_pair(self):
        return self.derive_key_pair(os.urandom(32))

    def _shared(self, dh, kem_context):
        h = hashlib.sha256
        prk = self._lx(h, self.kem_suite, b"", b"eae_prk", dh)
        return self._le(h, self.kem_suite, prk, b"shared_secret", kem_context, 32)

    def _schedule(self, shared, info):
        h = KDF_HASH[self.kdf]
        context = (b"\x00" + self._lx(h, self.suite, b"", b"psk_id_hash", b"")
                   + self._lx(h, self.suite, b"", b"info_hash", info))
        secret = self._lx(h, self.suite, shared, b"secret", b"")
        key = self._le(h, self.suite, secret, b"key", context, AEAD_KEY_LEN[self.aead])
        nonce = self._le(h, self.suite, secret, b"base_nonce", context, 12)
        return HpkeContext(self.aead, key, nonce)

    def setup_sender(self, pk_r, info, ephemeral=None):
        sk_e, enc = ephemeral or self.generate_key_pair()
        shared = self._shared(self._dh(sk_e, self._load_pub(pk_r)), enc + pk_r)
        return enc, self._schedule(shared, info)

    def setup_receiver(self, enc, sk_r, info):
        shared = self._shared(self._dh(sk_r, self._load_pub(enc)), enc + self._pub_bytes(sk_r))
        return self._schedule(shared, info)


# ---------------------------------------------------------------- TLS pieces

def u8(b):
    return bytes([len(b)]) + b


def u16(b):
    return struct.pack(">H", len(b)) + b


def u24(b):
    return struct.pack(">I", len(b))[1:] + b


def handshake(msg_type, body):
    return bytes([msg_type]) + u24(body)


def expand_label(secret, label, context, length):
    info = struct.pack(">H", length) + u8(b"tls13 " + label) + u8(context)
    return hkdf_expand(hashlib.sha256, secret, info, length)


def th(*messages):
    return hashlib.sha256(b"".join(messages)).digest()


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data, self.pos, self.end = data, pos, len(data) if end is None else end

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("short")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int(self, n):
        return int.from_bytes(self.take(n), "big")

    def vec(self, n):
        return self.take(self.int(n))

    def left(self):
        return self.end - self.pos


def parse_client_hello(body):
    """Fields of a ClientHello body; each extension as (type, data, offset of data)."""
    r = Reader(body)
    ch = {"version": r.take(2), "random": r.take(32), "session_id": r.vec(1),
          "suites": r.vec(2), "compressions": r.vec(1), "extensions": []}
    if r.left():
        end = r.int(2) + r.pos
        while r.pos < end:
            typ, length = r.int(2), r.int(2)
            ch["extensions"].append((typ, r.take(length), r.pos - length))
    ch["rest"] = body[r.pos:]
    return ch


def encode_client_hello(ch):
    exts = b"".join(struct.pack(">HH", t, len(d)) + d for t, d, *_ in ch["extensions"])
    return (ch["version"] + ch["random"] + u8(ch["session_id"]) + u16(ch["suites"])
            + u8(ch["compressions"]) + u16(exts))


def ext(ch, typ):
    for t, d, *_ in ch["extensions"]:
        if t == typ:
            return d
    return None


EXT_ECH, EXT_OUTER = 0xFE0D, 0xFD00


def ech_config(config_id, kem, public_key, suites, max_name_length, public_name):
    contents = (bytes([config_id]) + struct.pack(">H", kem) + u16(public_key)
                + u16(b"".join(struct.pack(">HH", k, a) for k, a in suites))
                + bytes([max_name_length]) + u8(public_name) + u16(b""))
    return struct.pack(">H", 0xFE0D) + u16(contents)


def sni_of(ch):
    data = ext(ch, 0)
    if not data:
        return None
    r = Reader(data)
    r.int(2)
    r.int(1)
    return r.vec(2).decode()


class EchKeys:
    def __init__(self, args):
        self.kem = KEM_X25519 if args.kem == "x25519" else KEM_P256
        self.suites = [tuple(int(v) for v in s.split(":")) for s in args.suites.split(",")]
        hpke = Hpke(self.kem, 1, 1)
        self.sk, pk = hpke.generate_key_pair()
        self.sk_bytes = hpke.private_bytes(self.sk)
        name = args.public_name.encode()
        self.config = ech_config(7, self.kem, pk, self.suites, args.max_name_length, name)
        _, retry_pk = hpke.generate_key_pair()
        retry = ech_config(8, self.kem, retry_pk, self.suites, args.max_name_length, name)
        self.config_list = u16(self.config)
        self.retry_list = u16(retry)


def parse_outer_ech(data):
    r = Reader(data)
    kind = r.int(1)
    if kind != 0:
        return {"present": True, "type": kind}
    kdf, aead, config_id = r.int(2), r.int(2), r.int(1)
    enc_len = r.int(2)
    enc = r.take(enc_len)
    payload_at = r.pos + 2
    payload = r.vec(2)
    return {"present": True, "type": 0, "kdf": kdf, "aead": aead, "config_id": config_id,
            "enc": enc, "payload": payload, "payload_at": payload_at}


def decode_inner(encoded, outer):
    """The inner ClientHello body from its compressed encoding and the outer hello."""
    inner = parse_client_hello(encoded)
    if any(inner["rest"]):
        raise ValueError("non-zero padding")
    if inner["session_id"]:
        raise ValueError("inner session id")
    inner["session_id"] = outer["session_id"]
    rebuilt = []
    for t, d, _ in inner["extensions"]:
        if t != EXT_OUTER:
            rebuilt.append((t, d))
            continue
        r = Reader(d)
        types = r.vec(1)
        for i in range(0, len(types), 2):
            wanted = int.from_bytes(types[i:i + 2], "big")
            if wanted == EXT_ECH or ext(outer, wanted) is None:
                raise ValueError("bad ech_outer_extensions")
            rebuilt.append((wanted, ext(outer, wanted)))
    inner["extensions"] = rebuilt
    if ext(inner, EXT_ECH) != b"\x01":
        raise ValueError("inner hello without the inner marker")
    return encode_client_hello(inner)


class Connection:
    def __init__(self, sock, args, keys, cert_der, signing_key):
        self.sock, self.args, self.keys = sock, args, keys
        self.cert_der, self.signing_key = cert_der, signing_key
        self.buffer = b""
        self.read_key = self.write_key = None

    # -- records
    def _read_exact(self, n):
        while len(self.buffer) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_record(self):
        while True:
            header = self._read_exact(5)
            body = self._read_exact(struct.unpack(">H", header[3:5])[0])
            if header[0] == 20:
                continue  # middlebox ChangeCipherSpec
            if self.read_key is None:
                return header[0], body
            key, iv, seq = self.read_key
            nonce = bytes(a ^ b for a, b in zip(iv, seq.to_bytes(12, "big")))
            self.read_key = (key, iv, seq + 1)
            plain = AESGCM(key).decrypt(nonce, body, header).rstrip(b"\x00")
            return plain[-1], plain[:-1]

    def write_record(self, content_type, data):
        if self.write_key is None:
            self.sock.sendall(bytes([content_type]) + b"\x03\x03" + u16(data))
            return
        key, iv, seq = self.write_key
        nonce = bytes(a ^ b for a, b in zip(iv, seq.to_bytes(12, "big")))
        self.write_key = (key, iv, seq + 1)
        header = b"\x17\x03\x03" + struct.pack(">H", len(data) + 17)
        self.sock.sendall(header + AESGCM(key).encrypt(nonce, data + bytes([content_type]), header))

    def read_handshake(self):
        content_type, body = self.read_record()
        if content_type == 21:
            sys.stderr.write("alert %d %d\n" % (body[0], body[1]))
            raise EOFError
        if content_type != 22:
            raise ValueError("expected a handshake record, got %d" % content_type)
        return body

    @staticmethod
    def traffic_key(secret):
        return (expand_label(secret, b"key", b"", 16), expand_label(secret, b"iv", b"", 12), 0)

    # -- ECH
    def try_ech(self, outer, body, context):
        """(inner body, hpke context) when the outer hello's ECH opens, else None."""
        data = ext(outer, EXT_ECH)
        if data is None or self.args.mode != "accept":
            return None
        info = parse_outer_ech(data)
        if info.get("type") != 0 or info["config_id"] != 7:
            return None
        if (info["kdf"], info["aead"]) not in self.keys.suites:
            return None
        try:
            if context is None:
                hpke = Hpke(self.keys.kem, info["kdf"], info["aead"])
                context = hpke.setup_receiver(info["enc"], self.keys.sk,
                                              b"tls ech\x00" + self.keys.config)
            elif info["enc"]:
                raise ValueError("enc in the second hello")
            offset = [o for t, _, o in outer["extensions"] if t == EXT_ECH][0]
            at = offset + info["payload_at"]
            aad = body[:at] + bytes(len(info["payload"])) + body[at + len(info["payload"]):]
            return decode_inner(context.open(aad, info["payload"]), outer), context
        except Exception as error:  # noqa: BLE001 - any failure is a rejection
            sys.stderr.write("ech decrypt failed: %r\n" % (error,))
            return None

    def record(self, outer, accepted):
        if not self.args.record:
            return
        data = ext(outer, EXT_ECH)
        entry = {"present": False}
        if data is not None:
            info = parse_outer_ech(data)
            entry = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in info.items()}
            entry["enc_len"] = len(info.get("enc", b""))
            entry["payload_len"] = len(info.get("payload", b""))
        entry["accepted"] = accepted
        entry["outer_sni"] = sni_of(outer)
        with open(self.args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    # -- handshake
    def run(self):
        first = self.read_handshake()
        if first[0] != 1:
            raise ValueError("expected ClientHello")
        outer = parse_client_hello(first[4:])
        opened = self.try_ech(outer, first[4:], None)
        self.record(outer, opened is not None)
        ech_context = opened[1] if opened else None
        inner_msg = handshake(1, opened[0]) if opened else None
        prefix, inner_prefix = b"", b""

        if self.args.hrr:
            hrr_random = bytes.fromhex(
                "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
            exts = (struct.pack(">HH", 0x002B, 2) + b"\x03\x04"
                    + struct.pack(">HH", 0x0033, 2) + b"\x00\x1d"
                    + struct.pack(">HH", 0x002C, 6) + u16(b"crumb"[:4]))

            def hrr_body(extra):
                return (b"\x03\x03" + hrr_random + u8(outer["session_id"]) + b"\x13\x01\x00"
                        + u16(exts + extra))

            message_hash = handshake(254, th(first))
            if opened:
                inner_hash = handshake(254, th(inner_msg))
                zeroed = handshake(2, hrr_body(struct.pack(">HH", EXT_ECH, 8) + bytes(8)))
                inner_random = parse_client_hello(opened[0])["random"]
                prk = hkdf_extract(hashlib.sha256, b"", inner_random)
                confirm = expand_label(prk, b"hrr ech accept confirmation",
                                       th(inner_hash, zeroed), 8)
                hrr = handshake(2, hrr_body(struct.pack(">HH", EXT_ECH, 8) + confirm))
                inner_prefix = inner_hash + hrr
            else:
                hrr = handshake(2, hrr_body(b""))
            prefix = message_hash + hrr
            self.write_record(22, hrr)
            self.write_record(20, b"\x01")
            first = self.read_handshake()
            outer = parse_client_hello(first[4:])
            opened = self.try_ech(outer, first[4:], ech_context) if ech_context else None
            self.record(outer, opened is not None)
            inner_msg = handshake(1, opened[0]) if opened else None

        hello = parse_client_hello(opened[0]) if opened else outer
        transcript = (inner_prefix + inner_msg) if opened else (prefix + first)

        share = ext(hello, 0x0033)
        r, client_pub = Reader(share), None
        r.int(2)
        while r.left():
            group, key = r.int(2), r.vec(2)
            if group == 0x001D:
                client_pub = key
        if client_pub is None:
            raise ValueError("no X25519 key share")
        server_key = x25519.X25519PrivateKey.generate()
        ecdhe = server_key.exchange(x25519.X25519PublicKey.from_public_bytes(client_pub))
        server_pub = server_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw)

        def server_hello(random):
            exts = (struct.pack(">HH", 0x002B, 2) + b"\x03\x04"
                    + struct.pack(">HH", 0x0033, 36) + b"\x00\x1d" + u16(server_pub))
            return handshake(2, b"\x03\x03" + random + u8(outer["session_id"]) + b"\x13\x01\x00"
                             + u16(exts))

        random = os.urandom(24) + bytes(8)
        if opened:
            inner_random = hello["random"]
            prk = hkdf_extract(hashlib.sha256, b"", inner_random)
            confirm = expand_label(prk, b"ech accept confirmation",
                                   th(transcript, server_hello(random)), 8)
            random = random[:24] + confirm
        sh = server_hello(random)
        transcript += sh
        self.write_record(22, sh)
        self.write_record(20, b"\x01")

        zeros = bytes(32)
        early = hkdf_extract(hashlib.sha256, zeros, zeros)
        hs_secret = hkdf_extract(hashlib.sha256, expand_label(early, b"derived", th(), 32), ecdhe)
        c_hs = expand_label(hs_secret, b"c hs traffic", th(transcript), 32)
        s_hs = expand_label(hs_secret, b"s hs traffic", th(transcript), 32)
        self.write_key = self.traffic_key(s_hs)

        ee_exts = b""
        if self.args.mode == "reject" or (not opened and ext(outer, EXT_ECH) is not None):
            if ext(outer, EXT_ECH) is not None:
                ee_exts = struct.pack(">HH", EXT_ECH, len(self.keys.retry_list)) + self.keys.retry_list
        ee = handshake(8, u16(ee_exts))
        cert = handshake(11, b"\x00" + u24(u24(self.cert_der) + u16(b"")))
        transcript += ee + cert
        content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + th(transcript)
        signature = self.signing_key.sign(content, ec.ECDSA(hashes.SHA256()))
        cv = handshake(15, b"\x04\x03" + u16(signature))
        transcript += cv
        finished_key = expand_label(s_hs, b"finished", b"", 32)
        fin = handshake(20, hmac.new(finished_key, th(transcript), hashlib.sha256).digest())
        transcript += fin
        self.write_record(22, ee + cert + cv + fin)

        master = hkdf_extract(hashlib.sha256, expand_label(hs_secret, b"derived", th(), 32), zeros)
        c_ap = expand_label(master, b"c ap traffic", th(transcript), 32)
        s_ap = expand_label(master, b"s ap traffic", th(transcript), 32)

        self.read_key = self.traffic_key(c_hs)
        client_fin = self.read_handshake()
        want = hmac.new(expand_label(c_hs, b"finished", b"", 32), th(transcript),
                        hashlib.sha256).digest()
        if client_fin != handshake(20, want):
            raise ValueError("bad client Finished")
        sys.stderr.write("handshake done (ech %s)\n" % ("accepted" if opened else "not accepted"))
        self.read_key, self.write_key = self.traffic_key(c_ap), self.traffic_key(s_ap)
        while True:
            content_type, data = self.read_record()
            if content_type == 21:
                sys.stderr.write("alert %d %d\n" % (data[0], data[1]))
                return
            if content_type == 23:
                self.write_record(23, data)


def serve(sock, args, keys, cert_der, signing_key):
    try:
        Connection(sock, args, keys, cert_der, signing_key).run()
    except EOFError:
        pass
    except Exception as error:  # noqa: BLE001 - logged for the test
        sys.stderr.write("connection failed: %r\n" % (error,))
    finally:
        sys.stderr.flush()
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--ready-file")
    parser.add_argument("--mode", choices=["accept", "reject"], default="accept")
    parser.add_argument("--kem", choices=["x25519", "p256"], default="x25519")
    parser.add_argument("--suites", default="1:1")
    parser.add_argument("--public-name", default="public.test")
    parser.add_argument("--max-name-length", type=int, default=0)
    parser.add_argument("--hrr", action="store_true")
    parser.add_argument("--record")
    args = parser.parse_args()

    host, port = args.listen.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost"):
        sys.exit("loopback only")
    with open(args.cert, "rb") as f:
        from cryptography import x509
        cert_der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
    with open(args.key, "rb") as f:
        signing_key = serialization.load_pem_private_key(f.read(), None)
    keys = EchKeys(args)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port)))
    listener.listen(8)
    bound = listener.getsockname()[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d %s %s %s\n" % (bound, keys.config_list.hex(), keys.retry_list.hex(),
                                       keys.sk_bytes.hex()))
        os.replace(tmp, args.ready_file)
    print("ech-server ready 127.0.0.1:%d" % bound, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args, keys, cert_der, signing_key),
                         daemon=True).start()


if __name__ == "__main__":
    main()
