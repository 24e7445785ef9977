// The three kinds of signing key, made by the key loaders from a key pair
// libcrypto has already parsed.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "tls/provider/signing_key.hpp"

namespace tarnix::tls::detail {

// Shared between a key and its signers; freed with the last of them.
using SharedKeyPair = std::shared_ptr<EVP_PKEY>;
SharedKeyPair share_key_pair(EVP_PKEY* key);

std::shared_ptr<const SigningKey> make_rsa_signing_key(SharedKeyPair key);
// `scheme` is the ECDSA scheme of the key's curve.
std::shared_ptr<const SigningKey> make_ecdsa_signing_key(SharedKeyPair key, SignatureScheme scheme);
std::shared_ptr<const SigningKey> make_ed25519_signing_key(SharedKeyPair key);

}  // namespace tarnix::tls::detail
