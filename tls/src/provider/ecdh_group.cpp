// The elliptic-curve groups: X25519, secp256r1 and secp384r1.
#include <utility>

#include "evp_agreement.hpp"
#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {
namespace {

using detail::Curve;

// Every way complete() can fail gives this one error.
TlsError invalid_key_share() {
  return TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare);
}

class EcdhGroup final : public KeyExchangeGroup {
 public:
  constexpr EcdhGroup(NamedGroup name, Curve curve) : name_(name), curve_(curve) {}

  std::string debug() const override { return debug_text(name_); }
  std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start() const override;
  NamedGroup name() const override { return name_; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion) const override { return true; }

  Curve curve() const { return curve_; }
  // Checked before any agreement: X25519 takes exactly 32 bytes, the curves
  // only uncompressed points (first byte 4).
  bool valid_peer_key(base::ByteSpan peer) const {
    if (curve_ == Curve::X25519) return peer.size() == 32;
    // Only the form byte is tested here; a wrong length or a point off the curve is left for
    // peer_key() to refuse.
    return !peer.empty() && peer[0] == 0x04;
  }

 private:
  NamedGroup name_;
  Curve curve_;
};

class EcdhKeyExchange final : public ActiveKeyExchange {
 public:
  // The key must not be null: start() checks that first, because public_key_bytes() treats an
  // unreadable key as an internal fault. pub_key_ is computed from the member key_, which must
  // stay declared before it, as the parameter has been moved from by then.
  EcdhKeyExchange(const EcdhGroup& group, evp::PkeyPtr key)
      : group_(group),
        key_(std::move(key)),
        pub_key_(detail::public_key_bytes(key_, group.curve())) {}

  std::expected<SharedSecret, TlsError> complete(base::ByteSpan peer) && override {
    // The private key goes when this returns, whatever the result.
    evp::PkeyPtr own = std::move(key_);
    // Moving key_ out leaves it null, so a second call on the same object ends here instead of
    // reusing the private key.
    if (!own) return std::unexpected(invalid_key_share());
    if (!group_.valid_peer_key(peer)) return std::unexpected(invalid_key_share());
    auto other = detail::peer_key(group_.curve(), peer);
    if (!other) return std::unexpected(invalid_key_share());
    auto secret = detail::agree(own, other);
    // An X25519 share of 32 zero bytes passes the length check and is turned down only at this
    // point, because the agreement result would be all zeros.
    if (!secret) return std::unexpected(invalid_key_share());
    return SharedSecret(secret->view());
  }
  // Computed in the constructor, so it stays readable after complete() has taken the private key.
  base::ByteSpan pub_key() const override { return pub_key_; }
  NamedGroup group() const override { return group_.name(); }

 private:
  // Held by reference, so the group must outlive the exchange; the groups below have static
  // lifetime.
  const EcdhGroup& group_;
  evp::PkeyPtr key_;
  base::Bytes pub_key_;
};

std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> EcdhGroup::start() const {
  auto key = detail::generate_key(curve_);
  // Any key generation failure is reported as a lack of random bytes, whatever libcrypto's reason
  // was.
  if (!key) return std::unexpected(TlsError::failed_to_get_random_bytes());
  return std::make_unique<EcdhKeyExchange>(*this, std::move(key));
}

// constinit guarantees these are ready before any dynamic initialisation, so other static objects
// may take their addresses in any order.
constinit const EcdhGroup kX25519{NamedGroup::X25519, Curve::X25519};
constinit const EcdhGroup kSecp256r1{NamedGroup::secp256r1, Curve::P256};
constinit const EcdhGroup kSecp384r1{NamedGroup::secp384r1, Curve::P384};

}  // namespace

const KeyExchangeGroup& x25519_group() {
  return kX25519;
}
const KeyExchangeGroup& secp256r1_group() {
  return kSecp256r1;
}
const KeyExchangeGroup& secp384r1_group() {
  return kSecp384r1;
}

// Bypasses start() so the caller fixes the private key and the public share becomes predictable;
// complete() then behaves as for a generated key.
std::unique_ptr<ActiveKeyExchange> test_only::x25519_exchange_with_private_key(
    std::span<const std::uint8_t, 32> private_key) {
  return std::make_unique<EcdhKeyExchange>(kX25519, detail::x25519_private_key(private_key));
}

}  // namespace tarnix::tls
