#include "crypto/stored_pem.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "crypto/base64.hpp"
#include "openssl_cli.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto {
namespace {

constexpr std::uint8_t kScramble = 0xA7;

std::string store(std::string_view pem, std::uint8_t byte = kScramble) {
  base::Bytes bytes(pem.begin(), pem.end());
  for (auto& b : bytes)
    b ^= byte;
  return base64_encode(bytes);
}

// Keys and certificates made by the openssl command, with the DER of each
// block decoded by openssl too.
class StoredPem : public ::testing::Test {
 protected:
  struct Item {
    std::string pem;
    base::Bytes der;
  };

  Item make(const std::string& name, const std::string& command) {
    const std::string file = (dir_ / name).string();
    tarnix::test::run_command(command + " -out '" + file + "' 2>/dev/null");
    const std::string der =
        tarnix::test::run_command("sed '1d;$d' '" + file + "' | openssl base64 -d");
    return {tarnix::test::read_file(file), base::Bytes(der.begin(), der.end())};
  }

  void SetUp() override {
    ec_ = make("ec.pem", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    const std::string ec_file = (dir_ / "ec.pem").string();
    sec1_ = make("sec1.pem", "openssl ec -in '" + ec_file + "'");
    rsa_ = make("rsa.pem",
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                "openssl pkey -traditional");
    cert1_ = make("cert1.pem",
                  "openssl req -x509 -new -key '" + ec_file + "' -subj /CN=tarnix-one -days 2");
    cert2_ = make("cert2.pem",
                  "openssl req -x509 -new -key '" + ec_file + "' -subj /CN=tarnix-two -days 2");
    ASSERT_TRUE(sec1_.pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));
    ASSERT_TRUE(rsa_.pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    ASSERT_TRUE(ec_.pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  }

  tarnix::test::TempDir dir_;
  Item ec_, sec1_, rsa_, cert1_, cert2_;
};

TEST_F(StoredPem, KeyAfterCertificateLoadsWithItsKind) {
  const struct {
    const Item& key;
    KeyKind kind;
  } cases[] = {{rsa_, KeyKind::Pkcs1}, {ec_, KeyKind::Pkcs8}, {sec1_, KeyKind::Sec1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // A later key block and even a damaged block after the first key are
    // never read.
    auto key = load_private_key(
        store(cert1_.pem + c.key.pem + ec_.pem + "-----BEGIN PRIVATE KEY-----\n!!\n"), kScramble);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->kind, c.kind);
    EXPECT_EQ(key->der, SecretBytes(c.key.der));
  }
}

TEST_F(StoredPem, CertificatesInBlockOrderOthersSkipped) {
  auto certs = load_cert_list(store("chain\n" + cert2_.pem + ec_.pem + cert1_.pem), kScramble);
  ASSERT_TRUE(certs.has_value()) << certs.error();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], cert2_.der);
  EXPECT_EQ((*certs)[1], cert1_.der);

  auto none = load_cert_list(store(ec_.pem), kScramble);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto empty = load_cert_list("", kScramble);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoredPem, ErrorTexts) {
  const std::string bad_body = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string unterminated = "-----BEGIN PRIVATE KEY-----\nAAAA\n";
  std::string not_base64 = store(cert1_.pem);
  not_base64[3] = '*';

  struct Case {
    const char* name;
    std::string stored;
    std::string key_error;   // of load_private_key
    std::string cert_error;  // of load_cert_list; empty: loads
  };
  const Case cases[] = {
      {"no key block", store(cert1_.pem), "No valid private key found in PEM", ""},
      {"empty text", "", "No valid private key found in PEM", ""},
      {"only other key labels",
       store("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAEC\n-----END ENCRYPTED PRIVATE KEY-----\n"
             "-----BEGIN PUBLIC KEY-----\nAAEC\n-----END PUBLIC KEY-----\n"),
       "No valid private key found in PEM", ""},
      {"outside the base64 alphabet", not_base64,
       "Failed  certificate: invalid byte 0x2a at offset 3",
       "Failed  certificate: invalid byte 0x2a at offset 3"},
      {"blank in the stored text", " " + store(cert1_.pem),
       "Failed  certificate: invalid byte 0x20 at offset 0",
       "Failed  certificate: invalid byte 0x20 at offset 0"},
      {"not UTF-8 once unscrambled", store("-----\xff"),
       "Failed certificate: invalid UTF-8 at offset 5",
       "Failed certificate: invalid UTF-8 at offset 5"},
      {"truncated sequence", store("ab\xe4\xb8"), "Failed certificate: invalid UTF-8 at offset 2",
       "Failed certificate: invalid UTF-8 at offset 2"},
      {"damaged block", store(bad_body),
       "Failed to parse private key PEM: ", "Failed to parse certificate PEM: "},
      {"block without its end", store(cert1_.pem + unterminated),
       "Failed to parse private key PEM: ", "Failed to parse certificate PEM: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = load_private_key(c.stored, kScramble);
    ASSERT_FALSE(key.has_value());
    // The reader's own reason follows the prefix; its words are libcrypto's.
    if (c.key_error.ends_with(": ")) {
      EXPECT_TRUE(key.error().starts_with(c.key_error)) << key.error();
      EXPECT_GT(key.error().size(), c.key_error.size());
    } else {
      EXPECT_EQ(key.error(), c.key_error);
    }
    auto certs = load_cert_list(c.stored, kScramble);
    if (c.cert_error.empty()) {
      EXPECT_TRUE(certs.has_value()) << certs.error();
    } else if (c.cert_error.ends_with(": ")) {
      ASSERT_FALSE(certs.has_value());
      EXPECT_TRUE(certs.error().starts_with(c.cert_error)) << certs.error();
      EXPECT_GT(certs.error().size(), c.cert_error.size());
    } else {
      ASSERT_FALSE(certs.has_value());
      EXPECT_EQ(certs.error(), c.cert_error);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace tarnix::crypto
