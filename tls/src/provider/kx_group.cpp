/*
 * Supplies the behaviour that key-exchange groups share, plus the group lists of the two
 * providers. A client starts an exchange, sends its public key and completes it with the peer's
 * share; a server does both steps at once through start_and_complete. Completing consumes the
 * exchange, so whatever is needed from it is read beforehand.
 */
#include "tls/provider/kx_group.hpp"

#include "tls/fault.hpp"

namespace tarnix::tls {

// Moves the offset instead of erasing bytes: 00 00 5A leaves offset_ at 2. An all-zero secret ends
// up empty.
void SharedSecret::strip_leading_zeros() {
  auto bytes = bytes_.view();
  while (offset_ < bytes.size() && bytes[offset_] == 0)
    ++offset_;
}

std::expected<SharedSecret, TlsError> ActiveKeyExchange::complete_for_tls_version(
    base::ByteSpan peer, ProtocolVersion version) && {
  const NamedGroup group = this->group();
  auto secret = std::move(*this).complete(peer);
  // TLS 1.2 drops leading zeros from a finite-field secret, while TLS 1.3 keeps it padded to the
  // size of the prime.
  if (secret && version == ProtocolVersion::TLSv1_2 && is_ffdhe(group))
    secret->strip_leading_zeros();
  return secret;
}

std::expected<SharedSecret, TlsError> ActiveKeyExchange::complete_hybrid_component(
    base::ByteSpan) && {
  internal_fault("complete_hybrid_component on a key exchange without a hybrid component");
}

std::expected<CompletedKeyExchange, TlsError> KeyExchangeGroup::start_and_complete(
    base::ByteSpan peer) const {
  return start_and_complete_key_exchange(*this, peer);
}

std::expected<CompletedKeyExchange, TlsError> start_and_complete_key_exchange(
    const KeyExchangeGroup& group, base::ByteSpan peer) {
  auto exchange = group.start();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  const NamedGroup name = group.name();
  auto pub = (*exchange)->pub_key();
  // Copied because pub is only a view into the exchange, which complete consumes next.
  base::Bytes pub_key(pub.begin(), pub.end());
  auto secret = std::move(**exchange).complete(peer);
  if (!secret) return std::unexpected(std::move(secret.error()));
  return CompletedKeyExchange{name, std::move(pub_key), std::move(*secret)};
}

std::span<const KeyExchangeGroup* const> default_provider_kx_groups() {
  static const KeyExchangeGroup* const groups[] = {&x25519_group(), &secp256r1_group(),
                                                   &secp384r1_group()};
  return groups;
}

std::span<const KeyExchangeGroup* const> aws_lc_provider_kx_groups() {
  static const KeyExchangeGroup* const groups[] = {&x25519mlkem768_group(), &x25519_group(),
                                                   &secp256r1_group(), &secp384r1_group()};
  return groups;
}

}  // namespace tarnix::tls
