// The Shadowsocks UDP packet codec, without I/O: one datagram is one packet.
//
// AEAD methods (aes-128-gcm, aes-256-gcm), both directions:
//   salt (key length) | seal(address wire form | payload)
// sealed under the HKDF-SHA1 session subkey of the salt, all-zero nonce.
//
// 2022 AES methods, integers big-endian:
//   separate header (16): session id u64 | packet id u64, one AES block
//     (client to server under the first identity key, else the key; server to
//     client under the key)
//   identity headers (16 each, client to server only)
//   body: seal(type u8 | timestamp u64 | [client session id u64, server to
//     client only] | padding length u16 | zero padding | address | payload)
//     under the BLAKE3 subkey of (key, session id), nonce = header bytes 4..15
//
// 2022-blake3-chacha20-poly1305:
//   nonce (24 random) | XChaCha20-Poly1305(key, nonce) of session id | packet
//   id | the body fields above
//
// Type 0 is client to server, 1 server to client. Padding is 0 to 900 zero
// bytes, only when the payload is empty. Timestamps are Unix seconds and must
// lie within 30 s of now.
//
// Sealing and opening keep separate state (own session and its cipher; server
// sessions' ciphers and the replay window), so one task may send while
// another receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/outbound/shadowsocks/udp_error.hpp"
#include "core/outbound/shadowsocks/udp_replay_window.hpp"
#include "core/outbound/shadowsocks_method.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core {

// The session ciphers of the 2022 AES methods, cached per thread by (method,
// key, session id): 102,400 entries, each dropped after 30 s without use. A
// packet of a cached session derives no subkey. The cipher is for one seal or
// open on the calling thread; do not keep it across a wait.
inline constexpr std::size_t kUdpSessionCacheCapacity = 102400;
inline constexpr std::chrono::seconds kUdpSessionIdleLimit{30};
std::shared_ptr<crypto::Aead> shadowsocks_udp_session(ShadowsocksMethod method, base::ByteSpan key,
                                                      std::uint64_t session_id,
                                                      std::chrono::steady_clock::time_point now);

// The client's session id and packet counter of one association. The first
// packet of a session carries packet id 2; when the counter would pass
// 2^64 - 1 a new nonzero session id is drawn and counting restarts at 1.
class UdpClientSession {
 public:
  struct Ids {
    std::uint64_t session_id;
    std::uint64_t packet_id;
    friend bool operator==(const Ids&, const Ids&) = default;
  };

  // A fresh random session id, counter 1.
  UdpClientSession();
  // A given state (tests of the counter's wrap).
  UdpClientSession(std::uint64_t session_id, std::uint64_t counter)
      : session_id_(session_id), counter_(counter) {}

  Ids next();

 private:
  std::uint64_t session_id_;
  std::uint64_t counter_;
};

// A nonzero draw of the per-thread fast generator (seeded from the secure
// one).
std::uint64_t next_session_id();
// 0 for a non-empty payload, else uniform in 0..=900.
std::size_t udp_padding_len(std::size_t payload_len);

// The key material of a Shadowsocks outbound as UDP uses it.
struct UdpKeys {
  ShadowsocksMethod method = ShadowsocksMethod::Aes128Gcm;
  crypto::SecretBytes key;
  std::shared_ptr<const std::vector<crypto::SecretBytes>> identity_keys;  // may be null
};

// Refuses a method without UDP (none, chacha20-ietf-poly1305) and keys of
// the wrong length with an InvalidInput IoError; the text names the method
// and the length, never a key.
base::IoResult<void> check_udp_keys(const UdpKeys& keys);

class UdpPacketSealer {
 public:
  static base::IoResult<UdpPacketSealer> create(UdpKeys keys);

  UdpPacketSealer(UdpPacketSealer&&) noexcept;
  UdpPacketSealer& operator=(UdpPacketSealer&&) noexcept;
  ~UdpPacketSealer();

  // Appends one client packet for `target` to `out` (AEAD methods ignore
  // `ids` and `unix_now`). Fails only for an address without a wire form.
  std::expected<void, AddressError> seal(const Address& target, UdpClientSession::Ids ids,
                                         base::ByteSpan payload, std::uint64_t unix_now,
                                         base::Bytes& out);

 private:
  struct State;
  explicit UdpPacketSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct OpenedUdpPacket {
  Address source;
  std::size_t payload_len = 0;  // the payload now starts the buffer
  // 2022 methods only.
  std::optional<std::uint64_t> server_session_id;
  std::optional<std::uint64_t> packet_id;
  std::optional<std::uint64_t> client_session_id;
};

class UdpPacketOpener {
 public:
  static base::IoResult<UdpPacketOpener> create(UdpKeys keys);

  UdpPacketOpener(UdpPacketOpener&&) noexcept;
  UdpPacketOpener& operator=(UdpPacketOpener&&) noexcept;
  ~UdpPacketOpener();

  // Decrypts one server packet in place. For the 2022 methods the packet id
  // is then checked against the window of its server session: a duplicate or
  // an id too old for the window fails with ReplayedPacket / StalePacket.
  std::expected<OpenedUdpPacket, ShadowsocksUdpError> open(base::MutableByteSpan packet,
                                                           std::uint64_t unix_now);

 private:
  struct State;
  explicit UdpPacketOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnix::core
