// Finding the provider's object for a code the server chose.
#pragma once

#include <optional>
#include <span>

#include "tls/codec/codes.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {

// The first suite with that code (an unknown code matches only its number).
std::optional<SupportedCipherSuite> find_cipher_suite(std::span<const SupportedCipherSuite> suites,
                                                      CipherSuite code);

// The first group, in list order, usable for the version and named `group`.
const KeyExchangeGroup* find_kx_group(std::span<const KeyExchangeGroup* const> groups,
                                      NamedGroup group, ProtocolVersion version);

}  // namespace tarnix::tls
