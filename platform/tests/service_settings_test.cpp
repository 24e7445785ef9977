// Each test runs in a process of its own (CTest), so the payload key is
// loaded afresh under the settings directory the test sets up.
#include "platform/service_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "openssl_cli.hpp"
#include "platform/service_log.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;
using tarnix::test::read_file;
using ScratchDir = tarnix::test::TempDir;
using tarnix::test::write_file;

constexpr std::string_view kContent = "secret-content";

// Sets both environment variables before a test makes its first call. Settings and log live in
// separate directories, so the files a test plants cannot be confused with the log.
class ServiceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNIX_SETTINGS_DIR", settings_.path().c_str(), 1);
    ::setenv("TEMP", temp_.path().c_str(), 1);
  }
  // A log that was never created reads as empty, which lets a test assert that nothing was logged.
  std::string log() const {
    return fs::exists(service_log_path()) ? read_file(service_log_path()) : "";
  }

  ScratchDir settings_;
  ScratchDir temp_;
};

TEST_F(ServiceSettings, RootOnlyFileChecks) {
  const fs::path file = settings_ / "item";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> refusal;  // nothing: read (or absent)
  };
  const Case cases[] = {
      {"owner only", [&] { write_file(file, kContent, 0600); }, std::nullopt},
      {"absent", [] {}, std::nullopt},
      {"group readable", [&] { write_file(file, kContent, 0640); },
       "mode 0640 gives group or other access"},
      {"other readable", [&] { write_file(file, kContent, 0604); },
       "mode 0604 gives group or other access"},
      {"group writable", [&] { write_file(file, kContent, 0620); },
       "mode 0620 gives group or other access"},
      {"symbolic link",
       [&] {
         write_file(settings_ / "target", kContent, 0600);
         fs::create_symlink(settings_ / "target", file);
       },
       "is a symbolic link"},
      {"hard link",
       [&] {
         write_file(settings_ / "target", kContent, 0600);
         fs::create_hard_link(settings_ / "target", file);
       },
       "has 2 links"},
      {"directory", [&] { fs::create_directory(file); }, "not a regular file"},
      // Opening a FIFO must not wait for a writer.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names must go before the next row: creating a link throws if the name is taken, and a
    // leftover second name would keep the link count at 2.
    fs::remove_all(file);
    fs::remove_all(settings_ / "target");
    c.make();
    auto got = read_service_setting("item");
    if (c.refusal) {
      ASSERT_FALSE(got.has_value());
      // A refusal is the full path, a colon and the reason, such as "has 2 links" for a hard link.
      EXPECT_EQ(got.error(), file.string() + ": " + *c.refusal);
    } else {
      // The result has two levels: a refused file is an error, while an absent one is a success
      // holding no value.
      ASSERT_TRUE(got.has_value()) << got.error();
      if (fs::exists(file))
        EXPECT_EQ((*got)->text(), kContent);
      else
        EXPECT_FALSE(got->has_value());
    }
  }
}

TEST_F(ServiceSettings, FileOfAnotherUserIsRefused) {
  const fs::path file = settings_ / "item";
  write_file(file, kContent, 0600);
  // Picks a uid that differs from the one running the test, so the file really changes owner.
  const uid_t other = ::geteuid() == 12345 ? 12346 : 12345;
  if (::chown(file.c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "needs to run as root to give the file away";
  // The mode is still 0600 and the file is regular with one link, leaving ownership as the reason
  // to refuse.
  auto got = read_root_only_file(file);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), fmt::format("{}: owned by uid {}, not by root", file.string(), other));
}

TEST_F(ServiceSettings, PayloadKeyFileOverridesTheBuild) {
  // Byte i is i * 5, ending at 31 * 5 = 155 or 9B, so each byte fits and differs from the others,
  // and a swapped or shifted byte shows. The digits are upper case, and the file adds spaces and a
  // newline that the reader has to drop.
  std::string hex;
  for (int i = 0; i < 32; ++i)
    hex += fmt::format("{:02X}", i * 5);
  write_file(settings_ / "payload_key", "  " + hex + "\n", 0600);
  const auto key = service_payload_key();
  for (std::size_t i = 0; i < key.size(); ++i)
    EXPECT_EQ(key[i], i * 5) << i;
  EXPECT_EQ(log(), "");
}

TEST_F(ServiceSettings, PayloadKeyDefaultsToTheBuild) {
  const auto key = service_payload_key();
  // The length comes from key, so the build's key must be at least as long.
  EXPECT_TRUE(std::equal(key.begin(), key.end(), build::kPayloadKey.begin()));
  // A missing file is the normal case and must not be logged as a refusal.
  EXPECT_EQ(log(), "");
}

TEST_F(ServiceSettings, PresharedKeyFileOverridesTheBuild) {
  EXPECT_EQ(build::kDefaultPresharedKey.size(), 8u);
  write_file(settings_ / "preshared_key", "relay-psk\n", 0600);
  EXPECT_EQ(service_preshared_key(), "relay-psk");
}

TEST_F(ServiceSettings, RefusedPresharedKeyFallsBackToTheBuild) {
  write_file(settings_ / "preshared_key", "relay-psk", 0644);
  EXPECT_EQ(service_preshared_key(), build::kDefaultPresharedKey);
  // The fallback must leave a trace in the log, but the refused file's content must not appear
  // there.
  EXPECT_NE(log().find("[service] pre-shared key file refused"), std::string::npos);
  EXPECT_EQ(log().find("relay-psk"), std::string::npos);
}

TEST_F(ServiceSettings, ProbeHostFileOverridesTheBuildWhenItIsAHostName) {
  struct Case {
    const char* content;
    mode_t mode;
    std::string expected;
  };
  const std::string built(build::kProbeHost);
  // Blanks around the name are dropped, but one inside it, a slash or an empty file makes the
  // value unusable. A numeric address counts as a host name.
  for (const Case& c :
       {Case{" trial.test\n", 0600, "trial.test"}, Case{"10.99.0.1", 0600, "10.99.0.1"},
        Case{"trial.test/path", 0600, built},  // not a host name
        Case{"a b", 0600, built}, Case{"", 0600, built},
        Case{"trial.test", 0644, built}}) {  // refused: others may read
    SCOPED_TRACE(c.content);
    // Read once per process: the file's rules are checked by a child.
    write_file(settings_ / "probe_host", c.content, c.mode);
    // The statement runs in a child process, so each row loads the setting anew while the parent
    // never loads it. The child can only report through its exit code, 0 when the host matched.
    EXPECT_EXIT(
        {
          const bool same = service_probe_host() == c.expected;
          std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A refused or malformed file falls back to the build's key, with one log
// line that names the file but shows nothing of its content.
void expect_fallback_logged_once(const std::string& log_text, const fs::path& file) {
  EXPECT_NE(log_text.find("[service] payload key file refused"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find(file.string()), std::string::npos) << log_text;
  // The first and last occurrence are the same, so the word appears exactly once, even though the
  // callers ask for the key twice.
  EXPECT_EQ(log_text.find("refused"), log_text.rfind("refused")) << log_text;
  // Both callers end their key file with these digits, so a message quoting the end of the key
  // would be caught.
  EXPECT_EQ(log_text.find("0a0b0c"), std::string::npos) << log_text;
}

TEST_F(ServiceSettings, GroupReadablePayloadKeyIsRefused) {
  // 58 + 6 = 64 digits make a well-formed 32-byte key, so only the mode can cause the refusal.
  write_file(settings_ / "payload_key", std::string(58, 'f') + "0a0b0c", 0640);
  for (int i = 0; i < 2; ++i) {
    const auto key = service_payload_key();
    EXPECT_TRUE(std::equal(key.begin(), key.end(), build::kPayloadKey.begin()));
  }
  expect_fallback_logged_once(log(), settings_ / "payload_key");
}

TEST_F(ServiceSettings, MalformedPayloadKeyIsRefused) {
  // The mode is acceptable here, which leaves the odd digit count as the reason.
  write_file(settings_ / "payload_key", std::string(57, 'f') + "0a0b0c", 0600);  // 63 digits
  for (int i = 0; i < 2; ++i) {
    const auto key = service_payload_key();
    EXPECT_TRUE(std::equal(key.begin(), key.end(), build::kPayloadKey.begin()));
  }
  expect_fallback_logged_once(log(), settings_ / "payload_key");
}

}  // namespace
}  // namespace tarnix::platform
