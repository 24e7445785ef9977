/*
 * Turns a long-term key and a salt into the key material of one Shadowsocks session. The 2022
 * methods derive the subkey with BLAKE3, the others with HKDF-SHA1, and methods with identity keys
 * also get a chain of encrypted 16-byte blocks appended to the caller's buffer. The functions
 * share no state: equal inputs give equal bytes.
 */
#include "core/outbound/shadowsocks_session.hpp"

#include <array>
#include <cstdlib>

#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hkdf.hpp"

namespace tarnix::core {

namespace {

base::Bytes concat(base::ByteSpan a, base::ByteSpan b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

crypto::SecretBytes derive_session_subkey(ShadowsocksMethod method, base::ByteSpan key,
                                          base::ByteSpan salt) {
  base::Bytes out(key_len(method));
  if (is_2022(method)) {
    // The derivation takes a single input, so key and salt are joined, key first; the other order
    // would give a different subkey. The joined copy contains the key, hence the wipe after use.
    base::Bytes material = concat(key, salt);
    crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, out);
    crypto::wipe(material);
  } else {
    static constexpr std::string_view kInfo = "ss-subkey";
    // Lengths are the method's own, so HKDF cannot refuse them.
    if (!crypto::hkdf(crypto::HkdfHash::Sha1, key, salt, base::as_bytes(kInfo), out)) std::abort();
  }
  return crypto::SecretBytes(std::move(out));
}

void make_identity_header(ShadowsocksMethod method, base::ByteSpan identity_key,
                          base::ByteSpan next_key, base::ByteSpan salt, base::Bytes& out) {
  base::Bytes material = concat(identity_key, salt);
  std::array<std::uint8_t, 32> subkey{};
  crypto::blake3_derive_key("shadowsocks 2022 identity subkey", material, subkey);
  crypto::wipe(material);
  const auto hash = crypto::blake3(next_key);
  std::array<std::uint8_t, 16> block{};
  // The derived subkey has 32 bytes whatever the method; AES-128 uses its first 16.
  const base::ByteSpan aes_key(subkey.data(),
                               method == ShadowsocksMethod::Blake3Aes128Gcm ? 16 : 32);
  if (!crypto::aes_encrypt_block(aes_key, std::span<const std::uint8_t, 16>(hash.data(), 16),
                                 block))
    std::abort();
  crypto::wipe(subkey.data(), subkey.size());
  out.insert(out.end(), block.begin(), block.end());
}

void derive_identity_headers(ShadowsocksMethod method,
                             std::span<const crypto::SecretBytes> identity_keys, base::ByteSpan key,
                             base::ByteSpan salt, base::Bytes& out) {
  if (!has_identity_keys(method)) return;
  // Every block encrypts the start of the hash of the key that follows it. With identity keys A, B
  // and session key K, A's block holds hash(B) and B's block holds hash(K), 32 bytes in all.
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    const base::ByteSpan next = i + 1 < identity_keys.size() ? identity_keys[i + 1].view() : key;
    make_identity_header(method, identity_keys[i].view(), next, salt, out);
  }
}

}  // namespace tarnix::core
