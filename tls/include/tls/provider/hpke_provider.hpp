// The HPKE provider of Encrypted Client Hello over our own HPKE
// (crypto/hpke.hpp): one KEM and one symmetric suite per provider.
#pragma once

#include <memory>

#include "tls/codec/ech_config.hpp"
#include "tls/handshake/ech.hpp"

namespace tarnix::tls {

// Null when crypto/hpke does not implement the suite (other KEMs, unknown
// KDFs or AEADs, the export-only AEAD).
std::shared_ptr<const HpkeProvider> crypto_hpke_provider(HpkeKem kem,
                                                         HpkeSymmetricCipherSuite suite);

}  // namespace tarnix::tls
