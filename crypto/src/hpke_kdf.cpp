// HKDF under the HPKE labels. The KDFs include HKDF-SHA512, which the HKDF
// wrapper of this library does not offer, so HMAC is taken from libcrypto
// here for all three hashes alike.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "crypto/error_scope.hpp"
#include "hpke_internal.hpp"

namespace tarnix::crypto::hpke_detail {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::size_t kMaxHashLen = 64;

const char* digest_name(HpkeKdf kdf) {
  switch (kdf) {
    case HpkeKdf::HkdfSha256:
      return "SHA256";
    case HpkeKdf::HkdfSha384:
      return "SHA384";
    case HpkeKdf::HkdfSha512:
      return "SHA512";
  }
  return "SHA256";
}

void append(base::Bytes& out, base::ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_u16(base::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// HMAC(key, data) into out, which holds at least one hash length. A key is
// always given (HKDF's empty salt is hash-length zeros).
void hmac(HpkeKdf kdf, base::ByteSpan key, base::ByteSpan data, std::uint8_t* out) {
  ErrorScope mark;
  std::size_t len = 0;
  // EVP_Q_mac only fails without memory or without the digest, neither of
  // which a build with libcrypto 3 runs into.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name(kdf), nullptr, key.data(), key.size(),
                data.data(), data.size(), out, kMaxHashLen, &len) == nullptr ||
      len != kdf_hash_len(kdf))
    std::abort();
}

}  // namespace

base::Bytes kem_suite_id(HpkeKem kem) {
  base::Bytes id{'K', 'E', 'M'};
  put_u16(id, static_cast<std::uint16_t>(kem));
  return id;
}

base::Bytes hpke_suite_id(const HpkeSuite& suite) {
  base::Bytes id{'H', 'P', 'K', 'E'};
  put_u16(id, static_cast<std::uint16_t>(suite.kem));
  put_u16(id, static_cast<std::uint16_t>(suite.kdf));
  put_u16(id, static_cast<std::uint16_t>(suite.aead));
  return id;
}

std::size_t kdf_hash_len(HpkeKdf kdf) {
  switch (kdf) {
    case HpkeKdf::HkdfSha256:
      return 32;
    case HpkeKdf::HkdfSha384:
      return 48;
    case HpkeKdf::HkdfSha512:
      return 64;
  }
  return 32;
}

SecretBytes labeled_extract(HpkeKdf kdf, base::ByteSpan suite_id, base::ByteSpan salt,
                            std::string_view label, base::ByteSpan ikm) {
  const std::size_t hash_len = kdf_hash_len(kdf);
  base::Bytes labeled_ikm;
  append(labeled_ikm, base::as_bytes(kVersionLabel));
  append(labeled_ikm, suite_id);
  append(labeled_ikm, base::as_bytes(label));
  append(labeled_ikm, ikm);
  const std::array<std::uint8_t, kMaxHashLen> zeros{};
  const base::ByteSpan key = salt.empty() ? base::ByteSpan(zeros).first(hash_len) : salt;
  base::Bytes prk(kMaxHashLen);
  hmac(kdf, key, labeled_ikm, prk.data());
  wipe(labeled_ikm);
  prk.resize(hash_len);
  return SecretBytes(std::move(prk));
}

SecretBytes labeled_expand(HpkeKdf kdf, base::ByteSpan suite_id, base::ByteSpan prk,
                           std::string_view label, base::ByteSpan info, std::size_t length) {
  const std::size_t hash_len = kdf_hash_len(kdf);
  if (length > 255 * hash_len || length > 0xFFFF) std::abort();
  base::Bytes labeled_info;
  put_u16(labeled_info, static_cast<std::uint16_t>(length));
  append(labeled_info, base::as_bytes(kVersionLabel));
  append(labeled_info, suite_id);
  append(labeled_info, base::as_bytes(label));
  append(labeled_info, info);

  base::Bytes out;
  std::array<std::uint8_t, kMaxHashLen> block{};
  std::size_t block_len = 0;
  base::Bytes input;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    input.clear();
    append(input, base::ByteSpan(block).first(block_len));
    append(input, labeled_info);
    input.push_back(counter);
    hmac(kdf, prk, input, block.data());
    block_len = hash_len;
    const std::size_t take = std::min(hash_len, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  wipe(block);
  wipe(input);
  return SecretBytes(std::move(out));
}

}  // namespace tarnix::crypto::hpke_detail
