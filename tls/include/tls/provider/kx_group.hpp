// Key-exchange groups: a group starts an exchange whose public key goes into
// the key share (TLS 1.3) or the ClientKeyExchange (TLS 1.2); completing the
// exchange with the server's share gives the shared secret the key schedule
// consumes. Groups are immutable static objects shared by every thread; an
// exchange belongs to one handshake and is consumed when it completes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "tls/codec/codes.hpp"
#include "tls/error/tls_error.hpp"

namespace tarnix::tls {

// The agreed secret: the bytes from `offset` to the end. Wiped when dropped.
class SharedSecret {
 public:
  explicit SharedSecret(base::Bytes bytes, std::size_t offset = 0)
      : bytes_(std::move(bytes)), offset_(std::min(offset, bytes_.size())) {}
  explicit SharedSecret(base::ByteSpan bytes) : bytes_(bytes) {}
  SharedSecret(SharedSecret&& other) noexcept
      : bytes_(std::move(other.bytes_)), offset_(std::exchange(other.offset_, 0)) {}
  SharedSecret& operator=(SharedSecret&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    offset_ = std::exchange(other.offset_, 0);
    return *this;
  }
  SharedSecret(const SharedSecret&) = delete;
  SharedSecret& operator=(const SharedSecret&) = delete;

  base::ByteSpan secret_bytes() const { return bytes_.view().subspan(offset_); }
  // Drops the leading zero bytes, as a finite-field Diffie-Hellman secret
  // is used in TLS 1.2 (RFC 7919 section 4).
  void strip_leading_zeros();

 private:
  crypto::SecretBytes bytes_;
  std::size_t offset_ = 0;
};

// Finite-field group parameters (big-endian p and g). No group of this client
// is one; the slot exists so callers handle the case.
struct FfdheGroup {
  base::ByteSpan p;
  base::ByteSpan g;
};

// True for the finite-field codes (FFDHE2048 and the rest of 0x0100-0x01FF).
constexpr bool is_ffdhe(NamedGroup group) {
  return (to_code(group) & 0xFF00) == 0x0100;
}

// X25519 of an exchange's private key with any public key, leaving the
// exchange usable for its later completion.
class RawKeyAgreement {
 public:
  // X25519 of the held private key with a 32-byte public key. A small-order
  // public key gives 32 zero bytes, as X25519 defines it.
  virtual crypto::SecretBytes shared_secret_with(std::span<const std::uint8_t, 32> peer) const = 0;

 protected:
  ~RawKeyAgreement() = default;
};

// An exchange in progress; it owns the private key.
class ActiveKeyExchange {
 public:
  virtual ~ActiveKeyExchange() = default;

  // Agrees with the peer's share. Consumes the exchange: the private key is
  // gone when it returns, whatever the result.
  virtual std::expected<SharedSecret, TlsError> complete(base::ByteSpan peer) && = 0;
  // complete, with the TLS 1.2 treatment of finite-field secrets.
  virtual std::expected<SharedSecret, TlsError> complete_for_tls_version(
      base::ByteSpan peer, ProtocolVersion version) &&;
  // The classical group and public key of a hybrid exchange.
  virtual std::optional<std::pair<NamedGroup, base::ByteSpan>> hybrid_component() const {
    return std::nullopt;
  }
  // Completes the classical half alone with a share of its group. Only for
  // exchanges that have a hybrid component; elsewhere a programming error.
  virtual std::expected<SharedSecret, TlsError> complete_hybrid_component(base::ByteSpan peer) &&;
  virtual base::ByteSpan pub_key() const = 0;
  virtual std::optional<FfdheGroup> ffdhe_group() const { return std::nullopt; }
  virtual NamedGroup group() const = 0;
  // The X25519 view of this exchange; only REALITY's exchange has one.
  virtual const RawKeyAgreement* raw_key_agreement() const { return nullptr; }
};

// A key exchange done in one step (the server's side).
struct CompletedKeyExchange {
  NamedGroup group;
  base::Bytes pub_key;
  SharedSecret secret;
};

class KeyExchangeGroup {
 public:
  virtual ~KeyExchangeGroup() = default;

  virtual std::string debug() const = 0;
  // A fresh key pair. FailedToGetRandomBytes when the random source fails.
  virtual std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start() const = 0;
  // Starts and completes at once with the peer's share.
  virtual std::expected<CompletedKeyExchange, TlsError> start_and_complete(
      base::ByteSpan peer) const;
  virtual std::optional<FfdheGroup> ffdhe_group() const { return std::nullopt; }
  virtual NamedGroup name() const = 0;
  virtual bool fips() const = 0;
  virtual bool usable_for_version(ProtocolVersion version) const = 0;
};

// Start, note the public key, complete with the peer's share.
std::expected<CompletedKeyExchange, TlsError> start_and_complete_key_exchange(
    const KeyExchangeGroup& group, base::ByteSpan peer);

// The groups. X25519 agrees 32-byte keys; secp256r1 and secp384r1 take and
// give uncompressed SEC 1 points. ML-KEM-768 and its hybrid with X25519
// (ML-KEM part first in shares and secret) are for TLS 1.3 only.
const KeyExchangeGroup& x25519_group();
const KeyExchangeGroup& secp256r1_group();
const KeyExchangeGroup& secp384r1_group();
const KeyExchangeGroup& mlkem768_group();
const KeyExchangeGroup& x25519mlkem768_group();

// The groups of the two providers, in preference order.
std::span<const KeyExchangeGroup* const> default_provider_kx_groups();
std::span<const KeyExchangeGroup* const> aws_lc_provider_kx_groups();

// Answers a client's ML-KEM-768 encapsulation key as a server does: the
// ciphertext is our public value.
std::expected<CompletedKeyExchange, TlsError> mlkem_encapsulate(base::ByteSpan encapsulation_key);

namespace test_only {
// An X25519 exchange of the shipped group with a chosen private key, for
// known-answer vectors. Never used outside tests.
std::unique_ptr<ActiveKeyExchange> x25519_exchange_with_private_key(
    std::span<const std::uint8_t, 32> private_key);
}  // namespace test_only

}  // namespace tarnix::tls
