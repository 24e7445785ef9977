// The configuration's small objects: the resolver that never offers a
// certificate, the one that always offers its key, and the silent key log.

#include "tls/provider/client_cert_resolver.hpp"

#include <gtest/gtest.h>

namespace tarnix::tls {
namespace {

TEST(ClientCertResolver, FixedAnswers) {
  const base::Bytes issuer = {1, 2};
  const std::vector<base::Bytes> issuers = {issuer};
  const SignatureScheme schemes[] = {SignatureScheme::ED25519};

  FailResolveClientCert none;
  EXPECT_EQ(none.resolve(issuers, schemes), nullptr);
  EXPECT_FALSE(none.has_certs());
  EXPECT_FALSE(none.only_raw_public_keys());
  EXPECT_EQ(none.debug(), "FailResolveClientCert");

  auto key = std::make_shared<const CertifiedKey>(
      CertifiedKey{{OpaqueBytes::owned({0xab, 0x01})}, nullptr});
  SingleCertAndKey single(key);
  EXPECT_EQ(single.resolve({}, {}), key);
  EXPECT_EQ(single.resolve(issuers, schemes), key);
  EXPECT_TRUE(single.has_certs());
  EXPECT_FALSE(single.only_raw_public_keys());
  EXPECT_EQ(single.debug(),
            "SingleCertAndKey(CertifiedKey { cert: [CertificateDer(0xab01)], key: None })");

  NoKeyLog log;
  EXPECT_FALSE(log.will_log("CLIENT_RANDOM"));
  EXPECT_EQ(log.debug(), "NoKeyLog");
}

}  // namespace
}  // namespace tarnix::tls
