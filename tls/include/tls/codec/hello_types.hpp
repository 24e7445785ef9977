// Small values shared by the hello messages of both sides.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "tls/codec/wire_reader.hpp"

namespace tarnix::tls {

using Random = std::array<std::uint8_t, 32>;

// The legacy session id: 0 to 32 bytes.
class SessionId {
 public:
  SessionId() = default;
  // Takes at most the first 32 bytes.
  static SessionId from(ByteSpan bytes) {
    SessionId id;
    id.len_ = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 32));
    std::copy_n(bytes.begin(), id.len_, id.data_.begin());
    return id;
  }
  ByteSpan view() const { return ByteSpan(data_.data(), len_); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  friend bool operator==(const SessionId& a, const SessionId& b) {
    return std::ranges::equal(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, 32> data_{};
  std::uint8_t len_ = 0;
};

// u8 length; above 32 is TrailingData("SessionID"), fewer bytes than counted
// MissingData("SessionID").
Decoded<SessionId> read_session_id(WireReader& r);
void encode_session_id(const SessionId& id, Bytes& out);

// The 32 random bytes; MissingData("Random").
Decoded<Random> read_random(WireReader& r);

// The ServerHello random that marks a HelloRetryRequest: SHA-256 of
// "HelloRetryRequest".
extern const Random kHelloRetryRequestRandom;

struct KeyShareItem {
  NamedGroup group{};
  Bytes key_exchange;  // never empty when decoded
  friend bool operator==(const KeyShareItem&, const KeyShareItem&) = default;
};
Decoded<KeyShareItem> read_key_share_item(WireReader& r);
void encode_key_share_item(const KeyShareItem& item, Bytes& out);

}  // namespace tarnix::tls
