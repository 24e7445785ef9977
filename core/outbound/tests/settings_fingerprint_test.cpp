#include "core/outbound/settings_fingerprint.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace tarnix::core {
namespace {

const std::string kTexts[] = {
    R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":"p"}})",
    R"({"stream": {"type":"shadowsocks","method":"aes-128-gcm","password":"p"}})",
    R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":"p"}}
)",
    "",
    "\xe4\xbd\xa0\xe5\xa5\xbd, \xf0\x9f\x8c\x8d",  // multi-byte UTF-8
};

TEST(SettingsFingerprint, IsPythonsHashOfTheTextAndTerminator) {
  // Python hashes bytes with SipHash-1-3, with a zero key under
  // PYTHONHASHSEED=0, and reports the result as signed (-1 becomes -2).
  tarnix::test::TempDir dir;
  std::string args;
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    const auto file = dir / std::to_string(i);
    tarnix::test::write_file(file, kTexts[i]);
    args += " '" + file.string() + "'";
  }
  const std::string out = tarnix::test::run_command(
      "PYTHONHASHSEED=0 python3 -c '"
      "import sys\n"
      "print(sys.hash_info.algorithm)\n"
      "for p in sys.argv[1:]: print(hash(open(p, \"rb\").read() + b\"\\xff\"))\n'" +
      args);
  std::istringstream lines(out);
  std::string algorithm;
  lines >> algorithm;
  ASSERT_EQ(algorithm, "siphash13") << "this python3 does not hash with SipHash-1-3";
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    long long expected = 0;
    ASSERT_TRUE(lines >> expected);
    auto got = static_cast<std::int64_t>(settings_fingerprint(text));
    EXPECT_EQ(got == -1 ? -2 : got, expected);
  }
}

TEST(SettingsFingerprint, StableAndSensitiveToWhitespace) {
  // The same text in another call gives the same value (no per-process
  // key); the first three texts differ only in whitespace.
  EXPECT_EQ(settings_fingerprint(std::string(kTexts[0])), settings_fingerprint(kTexts[0]));
  EXPECT_NE(settings_fingerprint(kTexts[0]), settings_fingerprint(kTexts[1]));
  EXPECT_NE(settings_fingerprint(kTexts[0]), settings_fingerprint(kTexts[2]));
  EXPECT_NE(settings_fingerprint(kTexts[1]), settings_fingerprint(kTexts[2]));
}

}  // namespace
}  // namespace tarnix::core
