// The pieces HPKE is built from: HKDF with the "HPKE-v1" labels of each
// suite, and the two Diffie-Hellman KEMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/hpke.hpp"
#include "crypto/secret.hpp"

namespace tarnix::crypto::hpke_detail {

// "KEM" || kem_id, or "HPKE" || kem_id || kdf_id || aead_id.
base::Bytes kem_suite_id(HpkeKem kem);
base::Bytes hpke_suite_id(const HpkeSuite& suite);

std::size_t kdf_hash_len(HpkeKdf kdf);

// LabeledExtract(salt, label, ikm): hash-length bytes.
SecretBytes labeled_extract(HpkeKdf kdf, base::ByteSpan suite_id, base::ByteSpan salt,
                            std::string_view label, base::ByteSpan ikm);
// LabeledExpand(prk, label, info, length); length is at most 255 hash lengths.
SecretBytes labeled_expand(HpkeKdf kdf, base::ByteSpan suite_id, base::ByteSpan prk,
                           std::string_view label, base::ByteSpan info, std::size_t length);

struct Encapsulation {
  SecretBytes shared_secret;
  base::Bytes enc;
};

// Encap(pkR) with the ephemeral pair given, and Decap(enc, skR).
std::expected<Encapsulation, HpkeError> kem_encap(HpkeKem kem, base::ByteSpan recipient_public,
                                                  const HpkeKeyPair& ephemeral);
std::expected<SecretBytes, HpkeError> kem_decap(HpkeKem kem, base::ByteSpan enc,
                                                base::ByteSpan recipient_private);

}  // namespace tarnix::crypto::hpke_detail
