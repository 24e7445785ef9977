#include "crypto/xchacha20poly1305.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "openssl_cli.hpp"

namespace tarnix::crypto {
namespace {

TEST(HChaCha20, DraftVector) {
  // draft-irtf-cfrg-xchacha, section 2.2.1.
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i);
  const std::array<std::uint8_t, 16> nonce{0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x4a,
                                           0x00, 0x00, 0x00, 0x00, 0x31, 0x41, 0x59, 0x27};
  std::array<std::uint8_t, 32> subkey;
  hchacha20(key, nonce, subkey);
  EXPECT_EQ(test::hex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// HChaCha20 is a ChaCha20 block whose 16-byte counter-and-nonce field holds
// the HChaCha20 nonce, before the input state is added back. So libcrypto's
// ChaCha20 keystream, minus the known input words, must give our subkey.
TEST(HChaCha20, AgreesWithLibcryptoChaCha20Block) {
  for (std::uint8_t seed : {0, 1, 0x5a, 0xff}) {
    SCOPED_TRACE(static_cast<int>(seed));
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 16> nonce;
    for (std::size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<std::uint8_t>(seed * 31 + i * 17);
    for (std::size_t i = 0; i < nonce.size(); ++i)
      nonce[i] = static_cast<std::uint8_t>(seed ^ (i * 53));

    std::array<std::uint8_t, 64> block{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(ctx, nullptr);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), nonce.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, block.data(), &n, block.data(), 64), 1);
    EVP_CIPHER_CTX_free(ctx);

    const std::uint32_t constants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::array<std::uint8_t, 32> expect;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t head = le32(block.data() + 4 * i) - constants[i];
      const std::uint32_t tail = le32(block.data() + 48 + 4 * i) - le32(nonce.data() + 4 * i);
      for (std::size_t b = 0; b < 4; ++b) {
        expect[4 * i + b] = static_cast<std::uint8_t>(head >> (8 * b));
        expect[16 + 4 * i + b] = static_cast<std::uint8_t>(tail >> (8 * b));
      }
    }
    std::array<std::uint8_t, 32> subkey;
    hchacha20(key, nonce, subkey);
    EXPECT_EQ(test::hex(subkey), test::hex(expect));
  }
}

}  // namespace
}  // namespace tarnix::crypto
