// Byte strings, captured handshake messages and the drained output of the
// common state, shared by the TLS tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ios>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "test_support/hex.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls::testing {

using base::Bytes;
using base::ByteSpan;
using test::hex;
using test::text_bytes;
using test::to_hex;

// The parts one after another.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes to_vec(ByteSpan bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// n bytes counting up from first (wrapping past 0xff).
inline Bytes counting(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// n as a big-endian u16.
inline Bytes u16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The body behind its length as a u16 or a u24.
inline Bytes u16_prefixed(const Bytes& body) {
  return cat({u16(body.size()), body});
}
inline Bytes u24_prefixed(const Bytes& body) {
  return cat({{static_cast<std::uint8_t>(body.size() >> 16)}, u16(body.size()), body});
}

// One record: header (type, version, length) and payload.
inline Bytes record(ContentType type, const Bytes& payload, std::uint16_t version = 0x0303) {
  return cat(
      {{to_code(type), static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)},
       u16(payload.size()),
       payload});
}
inline Bytes handshake_record(const Bytes& payload) {
  return record(ContentType::Handshake, payload);
}
// The ChangeCipherSpec record.
inline const Bytes kCcsRecord = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
// A handshake message with its 4-byte header.
inline Bytes encoded_message(const HandshakeMessagePayload& payload) {
  Bytes out;
  encode_handshake_message(payload, out);
  return out;
}
// A fatal alert as it goes out before any key is in force.
inline Bytes plain_alert_record(AlertDescription alert) {
  return record(ContentType::Alert, {2, to_code(alert)});
}

// One extension: type, u16 body length, body.
inline Bytes ext(std::uint16_t type, const Bytes& body = {}) {
  return cat({u16(type), u16_prefixed(body)});
}
inline Bytes ext(ExtensionType type, const Bytes& body = {}) {
  return ext(to_code(type), body);
}

// An extension block: u16 length, then the extensions.
inline Bytes block(std::initializer_list<Bytes> extensions) {
  return u16_prefixed(cat(extensions));
}

// The types an encoded extension block holds, in the order they were written.
inline std::vector<ExtensionType> written_types(ByteSpan encoded) {
  std::vector<ExtensionType> types;
  EXPECT_GE(encoded.size(), 2u);
  EXPECT_EQ(std::size_t(encoded[0] << 8 | encoded[1]), encoded.size() - 2);
  std::size_t at = 2;
  while (at + 4 <= encoded.size()) {
    types.push_back(ExtensionType(encoded[at] << 8 | encoded[at + 1]));
    at += 4 + std::size_t(encoded[at + 2] << 8 | encoded[at + 3]);
  }
  EXPECT_EQ(at, encoded.size());
  return types;
}

// A handshake message as openssl or gnutls sent it on loopback, header
// included (tests/fixtures/handshake/<name>).
inline Bytes read_fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(TARNIX_TLS_FIXTURES) / "handshake" / name,
                   std::ios::binary);
  if (!in) ADD_FAILURE() << "fixture missing: " << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The body of a fixture that must be one whole message of the given type.
inline std::optional<Bytes> fixture_body(std::string_view name, HandshakeType type) {
  const Bytes message = read_fixture(name);
  if (message.size() < 4 || message[0] != to_code(type) ||
      static_cast<std::size_t>((message[1] << 16) | (message[2] << 8) | message[3]) !=
          message.size() - 4) {
    ADD_FAILURE() << "not one whole " << debug_text(type) << " message: " << name;
    return std::nullopt;
  }
  return Bytes(message.begin() + 4, message.end());
}

// Everything queued in tls_out, which is left empty.
inline Bytes all_out(TlsCommonState& common) {
  Bytes out;
  while (!common.tls_out.empty()) {
    auto piece = common.tls_out.readable();
    out.insert(out.end(), piece.begin(), piece.end());
    common.tls_out.consume(piece.size());
  }
  return out;
}

// The records queued in tls_out, header included, in order.
inline std::vector<Bytes> drain(TlsCommonState& common) {
  const Bytes all = all_out(common);
  std::vector<Bytes> records;
  ByteSpan rest(all);
  while (rest.size() >= 5) {
    std::size_t n = 5 + (std::size_t{rest[3]} << 8 | rest[4]);
    records.emplace_back(rest.begin(), rest.begin() + n);
    rest = rest.subspan(n);
  }
  EXPECT_TRUE(rest.empty());
  return records;
}

}  // namespace tarnix::tls::testing
