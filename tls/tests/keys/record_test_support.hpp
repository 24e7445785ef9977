// Sealing and opening one record through the record-cipher interfaces, and an
// independent AEAD (python3-cryptography) to check sealed records against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls/record/outbound.hpp"
#include "tls/record/record_cipher.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls::testing {

// The whole record, header included, or the error.
inline std::expected<Bytes, TlsError> seal_record(RecordEncrypter& encrypter, ContentType type,
                                                  ProtocolVersion version, ByteSpan plaintext,
                                                  std::uint64_t seq) {
  auto sealed = encrypter.encrypt(PlainMessage{type, version, PlaintextChunks(plaintext)}, seq);
  if (!sealed) return std::unexpected(sealed.error());
  return encode_sealed_record(std::move(*sealed));
}

// An opened record with its payload copied out of the buffer.
struct Opened {
  ContentType type{};
  ProtocolVersion version{};
  Bytes payload;
};

inline std::expected<Opened, TlsError> open_record(RecordDecrypter& decrypter, ContentType type,
                                                   ProtocolVersion version, Bytes payload,
                                                   std::uint64_t seq) {
  auto opened = decrypter.decrypt(InboundRecord{type, version, payload}, seq);
  if (!opened) return std::unexpected(opened.error());
  return Opened{opened->type, opened->version,
                Bytes(opened->payload.begin(), opened->payload.end())};
}

// The record without its 5-byte header.
inline Bytes payload_of(const Bytes& record) {
  return Bytes(record.begin() + 5, record.end());
}

// One sealing by Python's cryptography package, described as
// "kind:key:iv:extra:seq:type:version:plaintext" (hex fields; seq, type
// decimal; version hex). Kinds: tls12-gcm (iv = 4-byte salt, extra = 8 bytes),
// tls12-chacha, tls13-gcm, tls13-chacha (12-byte iv, no extra). Each answer is
// the record payload in hex.
inline std::vector<std::string> reference_payloads(const std::vector<std::string>& cases) {
  static constexpr char kScript[] = R"(import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
for case in sys.argv[1:]:
    kind, key, iv, extra, seq, typ, ver, pt = case.split(':')
    key, iv, extra, pt = (bytes.fromhex(x) for x in (key, iv, extra, pt))
    seq, typ, ver = int(seq), int(typ), int(ver, 16)
    aead = AESGCM(key) if kind.endswith('gcm') else ChaCha20Poly1305(key)
    if kind.startswith('tls13'):
        inner = pt + bytes([typ])
        aad = bytes([23, 3, 3]) + (len(inner) + 16).to_bytes(2, 'big')
        nonce = (int.from_bytes(iv, 'big') ^ seq).to_bytes(12, 'big')
        print(aead.encrypt(nonce, inner, aad).hex())
        continue
    aad = seq.to_bytes(8, 'big') + bytes([typ]) + ver.to_bytes(2, 'big') + len(pt).to_bytes(2, 'big')
    if kind == 'tls12-gcm':
        explicit = (int.from_bytes(extra, 'big') ^ seq).to_bytes(8, 'big')
        print((explicit + aead.encrypt(iv + explicit, pt, aad)).hex())
    else:
        nonce = (int.from_bytes(iv, 'big') ^ seq).to_bytes(12, 'big')
        print(aead.encrypt(nonce, pt, aad).hex())
)";
  test::TempDir dir("tarnix-record-ref");
  test::write_file(dir / "seal.py", kScript);
  std::string command = "python3 " + (dir / "seal.py").string();
  for (const auto& c : cases)
    command += " '" + c + "'";
  std::istringstream lines(test::run_command(command));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);)
    out.push_back(line);
  return out;
}

}  // namespace tarnix::tls::testing
