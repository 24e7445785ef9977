/*
 * Holds the version 3 handshake rules: it builds a session id that carries an HMAC of the
 * ClientHello, and it checks and unmasks the records the relay sends back. The ServerHello sets up
 * the keys, so it must pass the filter before any application data record can verify.
 */
#include "core/outbound/shadowtls/v3_handshake.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace tarnix::core::shadowtls {

namespace {

// 4 bytes of handshake header, 2 of version, 32 of random and 1 of length make 39.
constexpr std::size_t kSessionIdAt = 39;  // after header, version, random and the id's length
constexpr std::size_t kSessionIdEnd = kSessionIdAt + 32;
constexpr std::uint8_t kServerHello = 2;
constexpr std::size_t kServerRandomAt = 6;  // after header and version
constexpr std::size_t kServerRandomEnd = kServerRandomAt + 32;

}  // namespace

std::array<std::uint8_t, 32> v3_session_id(
    base::ByteSpan password, base::ByteSpan hello,
    std::span<const std::uint8_t, kSessionIdRandomLen> random) {
  std::array<std::uint8_t, 32> id{};
  // A hello too short to contain a 32-byte session id yields an all-zero id.
  if (hello.size() < kSessionIdEnd) return id;
  TagState mac(password);
  mac.feed(hello.first(kSessionIdAt));
  std::copy(random.begin(), random.end(), id.begin());
  // The tag cannot cover itself, so the HMAC runs over the hello with zeros in the tag's place.
  mac.feed(id);  // the random bytes, then 4 zero bytes
  mac.feed(hello.subspan(kSessionIdEnd));
  const Tag tag = mac.tag();
  std::copy(tag.begin(), tag.end(), id.begin() + kSessionIdRandomLen);
  return id;
}

TagState v3_data_mac(base::ByteSpan password, base::ByteSpan server_random,
                     std::uint8_t direction) {
  TagState mac(password);
  mac.feed(server_random);
  mac.feed(base::ByteSpan(&direction, 1));
  return mac;
}

void filter_v3_handshake_record(V3HandshakeState& state, RecordHeader& header, base::Bytes& body) {
  if (header.type == kHandshakeType && body.size() > kServerRandomEnd && body[0] == kServerHello) {
    std::array<std::uint8_t, 32> random{};
    std::copy(body.begin() + kServerRandomAt, body.begin() + kServerRandomEnd, random.begin());
    // The mask is SHA-256 over the password followed by the server random, so it changes with each
    // ServerHello.
    base::Bytes keyed(state.password);
    keyed.insert(keyed.end(), random.begin(), random.end());
    SHA256(keyed.data(), keyed.size(), state.masking_key.data());
    TagState mac(state.password);
    mac.feed(random);
    state.handshake_mac = std::move(mac);
    state.server_random = random;
    return;
  }
  if (header.type != kApplicationDataType) return;
  // Cleared first, so any early return below marks this record as unverified and leaves its bytes
  // as they came.
  state.verified = false;
  // handshake_mac is set together with server_random, so this check also covers the dereference
  // below.
  if (body.size() <= kTagLen || !state.server_random) return;
  const base::ByteSpan payload(body);
  state.handshake_mac->feed(payload.subspan(kTagLen));
  const Tag tag = state.handshake_mac->tag();
  if (!std::equal(tag.begin(), tag.end(), body.begin())) return;
  // The mask starts again at its first byte in every record; data byte 32 uses mask byte 0 again.
  for (std::size_t i = kTagLen; i < body.size(); ++i)
    body[i] ^= state.masking_key[(i - kTagLen) % state.masking_key.size()];
  body.erase(body.begin(), body.begin() + kTagLen);
  header.length = static_cast<std::uint16_t>(body.size());
  state.verified = true;
}

}  // namespace tarnix::core::shadowtls
