/*
 * Makes a token in three steps: a BLAKE3 subkey is derived from the psk followed by the salt, an
 * 11-byte plaintext is laid out, and AES-256-GCM seals it in place. The shorter overload supplies
 * the current time.
 */
#include "core/common/auth_token.hpp"

#include <cstdlib>

#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core {

AuthToken seal_auth_token(base::ByteSpan psk, std::span<const std::uint8_t, 32> salt,
                          std::uint16_t value, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // A time before 1970 would wrap to a huge unsigned number, so it becomes 0.
  const std::uint64_t issued = since_epoch.count() < 0 ? 0 : since_epoch.count();

  base::Bytes material(psk.begin(), psk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::array<std::uint8_t, 32> subkey{};
  crypto::blake3_derive_key(kAuthTokenContext, material, subkey);
  // The buffer holds a copy of the psk and is not needed once the subkey exists.
  crypto::wipe(material);

  AuthToken token{};
  base::ByteWriter plain;
  plain.u8(2);
  plain.u64_be(issued);
  plain.u16_be(value);
  // 1 + 8 + 2 bytes go to the front of the token, which is both input and output of the seal.
  std::copy(plain.buffer().begin(), plain.buffer().end(), token.begin());

  static constexpr std::array<std::uint8_t, 12> kZeroNonce{};
  auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, subkey);
  crypto::wipe(subkey.data(), subkey.size());
  // The key length and the buffer sizes are fixed here, so sealing cannot fail.
  if (!aead || !aead->seal(kZeroNonce, {}, base::ByteSpan(token.data(), 11), token)) std::abort();
  return token;
}

AuthToken seal_auth_token(base::ByteSpan psk, std::span<const std::uint8_t, 32> salt,
                          std::uint16_t value) {
  return seal_auth_token(psk, salt, value, std::chrono::system_clock::now());
}

}  // namespace tarnix::core
