// The two providers' lists and their order, and the process-wide default.

#include "tls/provider/crypto_provider.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnix::tls {
namespace {

using CS = CipherSuite;
using SS = SignatureScheme;

// What one suite must report: hash_len is the output length in bytes of the suite's hash, and
// limit is compared with its confidentiality_limit.
struct SuiteRow {
  CS suite;
  ProtocolVersion version;
  std::size_t hash_len;
  std::uint64_t limit;
};

// Rows are matched to a provider's suites by index, so their order is part of the expectation. It
// also carries meaning for the signing check below: rows 0 to 2 are TLS 1.3, 3 to 5 are ECDSA and
// 6 to 8 are RSA. The AES-GCM limit, 1u << 24, is 16,777,216.
const std::vector<SuiteRow> kSuites = {
    {CS::TLS13_AES_256_GCM_SHA384, ProtocolVersion::TLSv1_3, 48, 1u << 24},
    {CS::TLS13_AES_128_GCM_SHA256, ProtocolVersion::TLSv1_3, 32, 1u << 24},
    {CS::TLS13_CHACHA20_POLY1305_SHA256, ProtocolVersion::TLSv1_3, 32, kNoConfidentialityLimit},
    {CS::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, ProtocolVersion::TLSv1_2, 48, 1u << 24},
    {CS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, ProtocolVersion::TLSv1_2, 32, 1u << 24},
    {CS::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, ProtocolVersion::TLSv1_2, 32,
     kNoConfidentialityLimit},
    {CS::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, ProtocolVersion::TLSv1_2, 48, 1u << 24},
    {CS::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, ProtocolVersion::TLSv1_2, 32, 1u << 24},
    {CS::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, ProtocolVersion::TLSv1_2, 32,
     kNoConfidentialityLimit},
};

// Keeps the list's own order, so comparing the result with a vector checks preference order as
// well as membership.
std::vector<NamedGroup> groups_of(const TlsCryptoProvider& provider) {
  std::vector<NamedGroup> out;
  for (const auto* g : provider.kx_groups)
    out.push_back(g->name());
  return out;
}

std::vector<SS> schemes_of(const TlsCryptoProvider& provider) {
  std::vector<SS> out;
  for (const auto& m : provider.signature_verification_algorithms->mapping)
    out.push_back(m.scheme);
  return out;
}

TEST(CryptoProvider, BothProvidersOfferTheNineSuitesInOrder) {
  for (const auto& provider : {default_tls_provider(), aws_lc_tls_provider()}) {
    // Fatal on a mismatch, because the loop below indexes the provider's list with positions taken
    // from kSuites.
    ASSERT_EQ(provider.cipher_suites.size(), kSuites.size());
    for (std::size_t i = 0; i < kSuites.size(); ++i) {
      SCOPED_TRACE(debug_text(kSuites[i].suite));
      const auto& suite = provider.cipher_suites[i];
      EXPECT_EQ(suite.suite(), kSuites[i].suite);
      EXPECT_EQ(suite.version(), kSuites[i].version);
      EXPECT_EQ(suite.common().hash->output_len(), kSuites[i].hash_len);
      EXPECT_EQ(suite.common().confidentiality_limit, kSuites[i].limit);
      if (const auto* s12 = suite.tls12()) {
        // TLS 1.3 suites have no tls12() part and skip this block, so below 6 means rows 3 to 5.
        // Row 4 is ECDSA and must list 4 schemes starting with ED25519; row 7 is RSA and must list
        // 6 starting with RSA_PSS_SHA512.
        const bool ecdsa = i < 6;
        EXPECT_EQ(s12->sign.front(), ecdsa ? SS::ED25519 : SS::RSA_PSS_SHA512);
        EXPECT_EQ(s12->sign.size(), ecdsa ? 4u : 6u);
      }
    }
    EXPECT_FALSE(crypto_provider_fips(provider));
  }
}

TEST(CryptoProvider, GroupAndSchemeListsDifferByProvider) {
  const auto primary = default_tls_provider();
  EXPECT_EQ(groups_of(primary),
            (std::vector{NamedGroup::X25519, NamedGroup::secp256r1, NamedGroup::secp384r1}));
  EXPECT_EQ(schemes_of(primary),
            (std::vector{SS::ECDSA_NISTP384_SHA384, SS::ECDSA_NISTP256_SHA256, SS::ED25519,
                         SS::RSA_PSS_SHA512, SS::RSA_PSS_SHA384, SS::RSA_PSS_SHA256,
                         SS::RSA_PKCS1_SHA512, SS::RSA_PKCS1_SHA384, SS::RSA_PKCS1_SHA256}));
  const auto aws_lc = aws_lc_tls_provider();
  EXPECT_EQ(groups_of(aws_lc), (std::vector{NamedGroup::X25519MLKEM768, NamedGroup::X25519,
                                            NamedGroup::secp256r1, NamedGroup::secp384r1}));
  EXPECT_EQ(
      schemes_of(aws_lc),
      (std::vector{SS::ECDSA_NISTP384_SHA384, SS::ECDSA_NISTP256_SHA256, SS::ECDSA_NISTP521_SHA512,
                   SS::ED25519, SS::RSA_PSS_SHA512, SS::RSA_PSS_SHA384, SS::RSA_PSS_SHA256,
                   SS::RSA_PKCS1_SHA512, SS::RSA_PKCS1_SHA384, SS::RSA_PKCS1_SHA256}));
  // Each provider owns fresh lists.
  auto again = default_tls_provider();
  // Shortens this copy from three groups to two; a list shared between calls would make the next
  // call return two as well.
  again.kx_groups.pop_back();
  EXPECT_EQ(default_tls_provider().kx_groups.size(), 3u);

  // Filling zero bytes must succeed. The array has one element because C++ has no zero-length
  // arrays, and the span's length of 0 keeps that byte out of the call.
  std::uint8_t none[1];
  EXPECT_TRUE(aws_lc.secure_random->fill(base::MutableByteSpan(none, 0)));
}

// One test, since the default is process-wide: before installation the
// backend client builds its own aws-lc provider; after it, it shares the
// installed one, which a second installation does not replace.
TEST(CryptoProvider, ProcessDefaultIsInstalledOnce) {
  // The default may already be installed when this runs, for instance on a second pass with
  // --gtest_repeat, and then the state before installation can no longer be observed.
  if (!process_default_tls_provider()) {
    auto before = backend_client_tls_provider();
    EXPECT_EQ(before->kx_groups.front()->name(), NamedGroup::X25519MLKEM768);
  }
  auto first = install_default_tls_provider();
  auto second = install_default_tls_provider();
  EXPECT_EQ(first, second);
  EXPECT_EQ(process_default_tls_provider(), first);
  EXPECT_EQ(backend_client_tls_provider(), first);
  // The first group tells the two providers apart: X25519 leads the default one, X25519MLKEM768
  // the aws-lc one.
  EXPECT_EQ(first->kx_groups.front()->name(), NamedGroup::X25519);
}

}  // namespace
}  // namespace tarnix::tls
