// Taking part in the first ClientHello: the session-id hook, and the X25519
// group whose exchange also agrees with other keys than the server's share.
//
// The REALITY layer offers only RealityX25519Group. Its hook derives an
// authentication key from the offered exchange and the server's static
// public key (through raw_key_agreement), and that same exchange later
// completes the ordinary TLS 1.3 key exchange with the server's share.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "tls/provider/kx_group.hpp"
#include "tls/provider/secure_random.hpp"

namespace tarnix::tls {

// Computes the 32-byte legacy session id of a connection's first ClientHello.
// Called at most once, synchronously, for a hello over TCP; released after
// the call (or unused). It must not call back into the connection.
class SessionIdHook {
 public:
  virtual ~SessionIdHook() = default;
  // `client_hello` is the whole encoded handshake message as it will be sent,
  // except that its session id is 32 zero bytes (message offsets 39 to 70).
  // `key_exchange` is the exchange behind the first key share, or null when
  // the hello offers none. Whatever 32 bytes come back are sent.
  virtual std::array<std::uint8_t, 32> compute_session_id(
      base::ByteSpan client_hello, const ActiveKeyExchange* key_exchange) const = 0;
};

// A hook from a callable taking (ByteSpan, const ActiveKeyExchange*).
template <class F>
requires std::invocable<const F&, base::ByteSpan, const ActiveKeyExchange*>
    std::unique_ptr<SessionIdHook> make_session_id_hook(F function) {
  class Hook final : public SessionIdHook {
   public:
    explicit Hook(F f) : f_(std::move(f)) {}
    std::array<std::uint8_t, 32> compute_session_id(
        base::ByteSpan client_hello, const ActiveKeyExchange* key_exchange) const override {
      return f_(client_hello, key_exchange);
    }

   private:
    F f_;
  };
  return std::make_unique<Hook>(std::move(function));
}

// An X25519 exchange that is also its own RawKeyAgreement. Holds the private
// key as drawn (clamped only inside X25519) and the public key.
class RealityX25519KeyExchange final : public ActiveKeyExchange, public RawKeyAgreement {
 public:
  static std::unique_ptr<RealityX25519KeyExchange> from_private_key(
      std::span<const std::uint8_t, 32> private_key);
  ~RealityX25519KeyExchange() override;
  RealityX25519KeyExchange(const RealityX25519KeyExchange&) = delete;
  RealityX25519KeyExchange& operator=(const RealityX25519KeyExchange&) = delete;

  // InvalidKeyShare for a share of other than 32 bytes or an all-zero
  // secret (a small-order point, RFC 8446 section 7.4.2).
  std::expected<SharedSecret, TlsError> complete(base::ByteSpan peer) && override;
  base::ByteSpan pub_key() const override { return public_key_; }
  NamedGroup group() const override { return NamedGroup::X25519; }
  const RawKeyAgreement* raw_key_agreement() const override { return this; }

  // Leaves the exchange as it was; the same peer key gives the same secret.
  crypto::SecretBytes shared_secret_with(std::span<const std::uint8_t, 32> peer) const override;

 private:
  explicit RealityX25519KeyExchange(std::span<const std::uint8_t, 32> private_key);
  void wipe_private_key();

  std::array<std::uint8_t, 32> private_key_{};
  std::array<std::uint8_t, 32> public_key_{};
};

// Named X25519 to the peer, usable with every version. Its private keys come
// from the random source it was made with (the operating system's for the
// shared instance).
class RealityX25519Group final : public KeyExchangeGroup {
 public:
  explicit RealityX25519Group(const SecureRandom& random = os_secure_random()) : random_(random) {}

  std::string debug() const override { return "RealityX25519Group"; }
  // FailedToGetRandomBytes when the random source fails.
  std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start() const override;
  NamedGroup name() const override { return NamedGroup::X25519; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion) const override { return true; }

 private:
  const SecureRandom& random_;
};

// The one shared instance.
const RealityX25519Group& reality_x25519_group();

}  // namespace tarnix::tls
