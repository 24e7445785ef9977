// Each test runs in a process of its own (CTest): the identity cells are
// filled once per process, from the settings directory the test sets up.
#include "platform/builtin_identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "openssl_cli.hpp"
#include "platform/service_log.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;
using tarnix::test::read_file;
using tarnix::test::run_command;
using ScratchDir = tarnix::test::TempDir;
using tarnix::test::write_file;

// Produces the form in which identity files are stored: each byte is XORed with the build's
// constant, then the result is base64 encoded. XOR with the same byte undoes itself, so a reader
// decodes and applies it again.
std::string store(std::string_view pem) {
  base::Bytes bytes(pem.begin(), pem.end());
  for (auto& b : bytes)
    b ^= build::kIdentityScrambleByte;
  return crypto::base64_encode(bytes);
}

// Gets the expected DER bytes without the code under test: sed drops the first and last line, and
// openssl decodes what lies between. It fits files with a single PEM block, as inner marker lines
// would stay in.
base::Bytes der_of(const fs::path& pem_file) {
  const std::string der =
      run_command("sed '1d;$d' '" + pem_file.string() + "' | openssl base64 -d");
  return {der.begin(), der.end()};
}

class BuiltinIdentity : public ::testing::Test {
 protected:
  // The environment has to be in place before the first identity call of the process, because the
  // cells are not filled again afterwards.
  void SetUp() override {
    ::setenv("TARNIX_SETTINGS_DIR", settings_.path().c_str(), 1);
    ::setenv("TEMP", temp_.path().c_str(), 1);
    const std::string key = (work_ / "key.pem").string();
    run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key +
                "'");
    // Both certificates are self-signed with the same key, so the leaf matches client_key, but
    // "ca" did not issue "leaf".
    for (const char* name : {"ca", "leaf"})
      run_command(
          fmt::format("openssl req -x509 -new -key '{}' -subj /CN={} -days 2 -out '{}' 2>/dev/null",
                      key, name, (work_ / (std::string(name) + ".pem")).string()));
    key_pem_ = read_file(work_ / "key.pem");
    leaf_pem_ = read_file(work_ / "leaf.pem");
    ca_pem_ = read_file(work_ / "ca.pem");
  }

  // Stored form, with the line break a file written by `echo` ends in.
  void put(std::string_view name, std::string_view pem, mode_t mode = 0600) {
    write_file(settings_ / name, store(pem) + "\n", mode);
  }

  std::string log() const {
    // A log that was never created reads as empty, which lets tests assert that nothing was
    // logged.
    return fs::exists(service_log_path()) ? read_file(service_log_path()) : "";
  }

  // Several threads reach the empty cells at the same time.
  static std::vector<std::expected<ClientIdentity, std::string>> read_concurrently() {
    // The vector has its full size before any thread starts, so the references stay valid and each
    // thread writes only its own element.
    std::vector<std::expected<ClientIdentity, std::string>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
      threads.emplace_back([&r] { r = builtin_client_cert(); });
    for (auto& t : threads)
      t.join();
    return results;
  }

  ScratchDir settings_;
  ScratchDir temp_;
  ScratchDir work_;
  std::string key_pem_, leaf_pem_, ca_pem_;
};

// An absent client identity is an error to the caller, while absent DNS certificates are a valid
// empty list. Neither is logged.
TEST_F(BuiltinIdentity, WithoutFilesThereIsNoIdentity) {
  auto identity = builtin_client_cert();
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error(), "no client identity configured");
  ASSERT_TRUE(builtin_dns_certs().has_value());
  EXPECT_TRUE(builtin_dns_certs()->empty());
  EXPECT_EQ(log(), "");
}

TEST_F(BuiltinIdentity, LoadsChainKeyAndDnsCertsFromTheSettings) {
  // The order of the blocks matters: the chain is expected back as leaf, then ca.
  put("client_chain", leaf_pem_ + ca_pem_);
  put("client_key", leaf_pem_ + key_pem_);  // the certificate block is skipped
  put("dns_certs", ca_pem_);
  const auto results = read_concurrently();
  const base::Bytes leaf = der_of(work_ / "leaf.pem");
  const base::Bytes ca = der_of(work_ / "ca.pem");
  const crypto::SecretBytes key(der_of(work_ / "key.pem"));
  for (const auto& identity : results) {
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->chain, (crypto::CertList{leaf, ca}));
    // openssl genpkey writes the key as PKCS#8, hence the expected kind.
    EXPECT_EQ(identity->key.kind, crypto::KeyKind::Pkcs8);
    EXPECT_EQ(identity->key.der, key);
  }
  ASSERT_TRUE(builtin_dns_certs().has_value());
  EXPECT_EQ(*builtin_dns_certs(), crypto::CertList{ca});
  EXPECT_EQ(log(), "");
}

TEST_F(BuiltinIdentity, DamagedKeyIsLoadedOnceAndLogged) {
  put("client_chain", leaf_pem_);
  std::string stored = store(key_pem_);
  // '*' is byte 0x2a and not in the base64 alphabet, so decoding stops at index 7, as the expected
  // message says.
  stored[7] = '*';
  // Mode 0600 keeps the permission check out of the way, so the damaged content is what gets
  // refused.
  write_file(settings_ / "client_key", stored, 0600);
  for (const auto& identity : read_concurrently()) {
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error(), "Failed  certificate: invalid byte 0x2a at offset 7");
  }
  const std::string text = log();
  EXPECT_NE(text.find("[service] identity file client_key refused, err:Failed  certificate: "),
            std::string::npos)
      << text;
  // Equal first and last positions mean the word occurs once, although eight threads asked for the
  // identity.
  EXPECT_EQ(text.find("refused"), text.rfind("refused")) << "one load, one line: " << text;
}

// The contents are valid and only the group read bit in 0640 differs from an accepted key file, so
// the refusal must come from the mode.
TEST_F(BuiltinIdentity, GroupReadableKeyIsRefused) {
  put("client_chain", leaf_pem_);
  put("client_key", key_pem_, 0640);
  auto identity = builtin_client_cert();
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error(),
            (settings_ / "client_key").string() + ": mode 0640 gives group or other access");
}

}  // namespace
}  // namespace tarnix::platform
