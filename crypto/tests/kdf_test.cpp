#include "crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.hpp"

namespace tarnix::crypto {
namespace {

TEST(BytesToKeyMd5, MatchesOpensslEnc) {
  // Key lengths of one block, one and a half (the last block cut) and two;
  // passwords around the MD5 block size so that Di = MD5(Di-1 || password)
  // spans more than one compression.
  const std::string passwords[] = {
      "",
      "p",
      "foobar",
      "a:b:p",
      "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",  // UTF-8, non-ASCII
      std::string(70, 'x'),
  };
  const struct {
    const char* cipher;
    std::size_t key_len;
  } ciphers[] = {{"aes-128-cbc", 16}, {"aes-192-cbc", 24}, {"aes-256-cbc", 32}};
  for (const auto& password : passwords) {
    for (const auto& c : ciphers) {
      SCOPED_TRACE(password + " / " + c.cipher);
      const SecretBytes key = bytes_to_key_md5(password, c.key_len);
      ASSERT_EQ(key.size(), c.key_len);
      EXPECT_EQ(test::hex(key.view()), test::openssl_bytes_to_key(c.cipher, password));
    }
  }
}

}  // namespace
}  // namespace tarnix::crypto
