/*
 * Provides an X25519 exchange whose private key can be used for an extra agreement before the
 * handshake's own. The group draws a random key and wraps it in an exchange; shared_secret_with
 * may then be called repeatedly, while complete is final and wipes the key. Any shared_secret_with
 * call must therefore come before complete.
 */
#include "tls/provider/reality_group.hpp"

#include <algorithm>

#include "crypto/secret.hpp"
#include "evp_agreement.hpp"

namespace tarnix::tls {

RealityX25519KeyExchange::RealityX25519KeyExchange(std::span<const std::uint8_t, 32> private_key)
    : public_key_(detail::x25519_public_key(private_key)) {
  std::copy(private_key.begin(), private_key.end(), private_key_.begin());
}

std::unique_ptr<RealityX25519KeyExchange> RealityX25519KeyExchange::from_private_key(
    std::span<const std::uint8_t, 32> private_key) {
  return std::unique_ptr<RealityX25519KeyExchange>(new RealityX25519KeyExchange(private_key));
}

RealityX25519KeyExchange::~RealityX25519KeyExchange() {
  wipe_private_key();
}

void RealityX25519KeyExchange::wipe_private_key() {
  crypto::wipe(private_key_);
}

std::expected<SharedSecret, TlsError> RealityX25519KeyExchange::complete(base::ByteSpan peer) && {
  // Consumed either way: the private key is zeroed before returning.
  struct WipeOnExit {
    RealityX25519KeyExchange& exchange;
    // Runs on each return path, after the result has been built; the destructor's later wipe is
    // then harmless repetition.
    ~WipeOnExit() { exchange.wipe_private_key(); }
  } wipe_on_exit{*this};
  if (peer.size() != 32)
    return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare));
  // libcrypto refuses an all-zero result.
  auto secret = detail::x25519(private_key_, peer.first<32>());
  if (!secret) return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare));
  return SharedSecret(secret->view());
}

// Leaves the key in place. Unlike complete, it reports no error: a refused peer point gives 32
// zero bytes.
crypto::SecretBytes RealityX25519KeyExchange::shared_secret_with(
    std::span<const std::uint8_t, 32> peer) const {
  auto secret = detail::x25519(private_key_, peer);
  // The only refusal is the all-zero result of a small-order point.
  if (!secret) return crypto::SecretBytes(base::Bytes(32, 0));
  return std::move(*secret);
}

std::expected<std::unique_ptr<ActiveKeyExchange>, TlsError> RealityX25519Group::start() const {
  std::array<std::uint8_t, 32> private_key{};
  if (!random_.fill(private_key)) return std::unexpected(TlsError::failed_to_get_random_bytes());
  auto exchange = RealityX25519KeyExchange::from_private_key(private_key);
  // The exchange holds its own copy by now, so the one on the stack is wiped.
  crypto::wipe(private_key);
  return exchange;
}

const RealityX25519Group& reality_x25519_group() {
  static const RealityX25519Group group;
  return group;
}

}  // namespace tarnix::tls
