// What version 3 adds to the cover TLS handshake.
//
// The session id of the ClientHello proves the password to the server: 28
// random bytes, then the first 4 bytes of HMAC-SHA1(password, the hello with
// those 4 bytes zeroed).
//
// The server answers with the real handshake server's records, but wraps
// each application-data record (under TLS 1.3 the encrypted rest of the
// handshake) with a tag from handshake_mac and masks its payload with a key
// derived from the password and the ServerRandom. The filter below undoes
// that before the TLS client sees the record, and remembers whether the last
// such record carried a valid tag: a handshake that ends otherwise did not
// come through a ShadowTLS server that knows the password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "core/outbound/shadowtls/record_codec.hpp"
#include "core/outbound/shadowtls/tag_state.hpp"

namespace tarnix::core::shadowtls {

inline constexpr std::size_t kSessionIdRandomLen = 28;

// `hello` is the encoded ClientHello message (4-byte handshake header first)
// with 32 zero bytes as its session id at offsets 39 to 70. A hello shorter
// than 71 bytes gets 32 zero bytes.
std::array<std::uint8_t, 32> v3_session_id(
    base::ByteSpan password, base::ByteSpan hello,
    std::span<const std::uint8_t, kSessionIdRandomLen> random);

// The filter's state through the cover handshake.
struct V3HandshakeState {
  explicit V3HandshakeState(base::Bytes password_bytes) : password(std::move(password_bytes)) {}

  base::Bytes password;
  // Set by each ServerHello (a later one, after a HelloRetryRequest,
  // replaces all three).
  std::optional<std::array<std::uint8_t, 32>> server_random;
  std::array<std::uint8_t, 32> masking_key{};  // SHA-256(password, server random)
  std::optional<TagState> handshake_mac;       // HMAC(password) fed the server random, then data
  // The most recent application-data record carried a valid tag.
  bool verified = false;
};

// Processes one whole record from the server in place before the TLS client
// gets it: a ServerHello sets the keys; a tagged application-data record is
// unmasked and loses its tag (header length rewritten); everything else
// passes unchanged.
void filter_v3_handshake_record(V3HandshakeState& state, RecordHeader& header, base::Bytes& body);

// HMAC-SHA1(password) fed the server random and `direction` ('C' for the
// client's records, 'S' for the server's).
TagState v3_data_mac(base::ByteSpan password, base::ByteSpan server_random, std::uint8_t direction);

}  // namespace tarnix::core::shadowtls
