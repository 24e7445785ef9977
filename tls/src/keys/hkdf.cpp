/*
 * Implements the HKDF and HMAC steps of the key schedule on top of the crypto primitives.
 * HkdfProvider turns a salt and input secret into a PrkExpander, which holds the extracted key and
 * expands it into output of a chosen length or into one hash-sized block. Such a block can become
 * the key of a further expander, which is how secrets are chained.
 */
#include "tls/keys/hkdf.hpp"

#include <array>

#include "tls/fault.hpp"
#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {

// HKDF yields at most 255 hash lengths, 8160 bytes for SHA-256; a longer request becomes the
// error.
std::expected<void, HkdfOutputLengthError> PrkExpander::expand_slice(
    std::span<const base::ByteSpan> info, base::MutableByteSpan out) const {
  if (!crypto::hkdf_expand(hmac_hash(algorithm_), prk_.view(), info, out))
    return std::unexpected(HkdfOutputLengthError{});
  return {};
}

SecretBlock PrkExpander::expand_block(std::span<const base::ByteSpan> info) const {
  // One hash length is far below the HKDF limit, so a refusal can only be an internal fault.
  SecretBlock block = SecretBlock::zeroed(hash_len());
  if (!expand_slice(info, block.bytes_mut())) internal_fault("HKDF expansion of one block refused");
  return block;
}

PrkExpander HkdfProvider::extract_from_zero_ikm(std::optional<base::ByteSpan> salt) const {
  const std::array<std::uint8_t, SecretBlock::kMaxLen> zeros{};
  // The array fits the longest hash; only the first hash_len() zeros are used, since the input
  // length changes the result.
  return extract_from_secret(salt, base::ByteSpan(zeros.data(), hash_len()));
}

PrkExpander HkdfProvider::extract_from_secret(std::optional<base::ByteSpan> salt,
                                              base::ByteSpan secret) const {
  // HMAC pads its key with zeros, so no salt (hash-length zeros) and an empty
  // salt are the same key.
  SecretBlock prk = SecretBlock::zeroed(hash_len());
  crypto::hkdf_extract(hmac_hash(algorithm_), salt.value_or(base::ByteSpan{}), secret,
                       prk.bytes_mut());
  return PrkExpander(algorithm_, std::move(prk));
}

std::expected<PrkExpander, TlsError> HkdfProvider::extract_from_kx_shared_secret(
    std::optional<base::ByteSpan> salt, std::unique_ptr<ActiveKeyExchange> exchange,
    base::ByteSpan peer_pub_key) const {
  auto shared =
      std::move(*exchange).complete_for_tls_version(peer_pub_key, ProtocolVersion::TLSv1_3);
  // The private half of the exchange is destroyed before the result is examined, so it goes on
  // failure as well.
  exchange.reset();
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The shared secret wipes its bytes when it goes, on return.
  return extract_from_secret(salt, shared->secret_bytes());
}

// No extract step: the block is already a pseudorandom key and is used as it is.
PrkExpander HkdfProvider::expander_for_okm(const SecretBlock& okm) const {
  return PrkExpander(algorithm_, okm);
}

HmacTag HkdfProvider::hmac_sign(const SecretBlock& key, base::ByteSpan message) const {
  return HmacKey(algorithm_, key.view()).sign(message);
}

}  // namespace tarnix::tls
