#include "ui/api/payload_cipher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tarnix/build_settings.hpp"

namespace tarnix::ui {
namespace {

// The vectors the service's tests read too, made with openssl under the
// default payload key.
nlohmann::json vectors() {
  std::ifstream in(TARNIX_PAYLOAD_VECTORS);
  return nlohmann::json::parse(in);
}

std::string key_hex() {
  std::string hex;
  for (const auto b : build::kPayloadKey)
    hex += fmt::format("{:02x}", b);
  return hex;
}

TEST(UiPayloadCipher, AgreesWithTheSharedVectorsBothWays) {
  const auto v = vectors();
  if (v["key"] != key_hex()) GTEST_SKIP() << "this build has its own payload key";
  for (const auto& c : v["cases"]) {
    const std::string plain = c["plain"], cipher = c["cipher"];
    SCOPED_TRACE(plain);
    EXPECT_EQ(encryptPayload(plain), cipher);
    EXPECT_EQ(decryptPayload(cipher), plain);
  }
  // Bytes that are no UTF-8 come back with replacement characters, not as an error.
  EXPECT_EQ(decryptPayload(v["not_utf8"]["cipher"].get<std::string>()), "\uFFFD\uFFFDA");
}

TEST(UiPayloadCipher, SizesDeterminismAndFailures) {
  EXPECT_EQ(encryptPayload("").size(), 24u);
  EXPECT_TRUE(encryptPayload("").ends_with("=="));
  EXPECT_EQ(encryptPayload("0123456789abcdef").size(), 44u);  // two blocks
  EXPECT_EQ(encryptPayload("same"), encryptPayload("same"));
  const std::string chinese = "网络异常 and more than one block of text";
  EXPECT_EQ(decryptPayload(encryptPayload(chinese)), chinese);

  EXPECT_EQ(decryptPayload("not base64!"), std::unexpected(PayloadError::NotBase64));
  EXPECT_EQ(decryptPayload("AAAA"), std::unexpected(PayloadError::Cipher));  // 3 bytes
  EXPECT_EQ(decryptPayload(""), std::unexpected(PayloadError::Cipher));
}

}  // namespace
}  // namespace tarnix::ui
