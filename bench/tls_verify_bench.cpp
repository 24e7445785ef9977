// Handshake-signature verification as the TLS client does it for a server's
// CertificateVerify: the key from its SubjectPublicKeyInfo DER, the digest of
// a 130-byte TLS 1.3 content and the public-key operation, per iteration.
// `openssl speed rsa2048 ecdsap256` times the public-key operation alone on a
// ready key, so its figures are the upper bound for these.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

#include "tls/provider/signature_verification.hpp"
#include "tls/provider/signing_key.hpp"

namespace tarnix::tls {
namespace {

struct SignedContent {
  base::Bytes spki;
  base::Bytes message = base::Bytes(130, 0x20);
  base::Bytes signature;
};

// A fresh key of the kind, loaded through the client-key loader, and one
// signature of the scheme by it.
SignedContent make_signed(EVP_PKEY* key, PrivateKeyDer::Format format, SignatureScheme scheme) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);  // PKCS#1 for RSA, SEC1 for EC
  if (len <= 0) throw std::runtime_error("i2d_PrivateKey");
  crypto::SecretBytes bytes(base::ByteSpan(der, static_cast<std::size_t>(len)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  EVP_PKEY_free(key);
  auto signing_key = default_key_provider()->load_private_key({format, std::move(bytes)});
  if (!signing_key) throw std::runtime_error("load_private_key");
  SignedContent out;
  out.spki = (*signing_key)->public_key();
  auto signer = (*signing_key)->choose_scheme(std::vector<SignatureScheme>{scheme});
  auto signature = signer->sign(out.message);
  if (!signature) throw std::runtime_error("sign");
  out.signature = std::move(*signature);
  return out;
}

void BM_Verify(benchmark::State& state, const SignatureVerificationAlgorithm& algorithm,
               const SignedContent& content) {
  for (auto _ : state) {
    auto ok = verify_with_algorithm(algorithm, content.spki, content.message, content.signature);
    if (!ok) throw std::runtime_error("verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

const SignedContent& rsa2048() {
  static const SignedContent content =
      make_signed(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)),
                  PrivateKeyDer::Format::Pkcs1, SignatureScheme::RSA_PSS_SHA256);
  return content;
}

const SignedContent& rsa2048_pkcs1() {
  static const SignedContent content =
      make_signed(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)),
                  PrivateKeyDer::Format::Pkcs1, SignatureScheme::RSA_PKCS1_SHA256);
  return content;
}

const SignedContent& p256() {
  static const SignedContent content =
      make_signed(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), PrivateKeyDer::Format::Sec1,
                  SignatureScheme::ECDSA_NISTP256_SHA256);
  return content;
}

void BM_VerifyRsa2048Pss(benchmark::State& state) {
  BM_Verify(state, RSA_PSS_2048_8192_SHA256, rsa2048());
}
void BM_VerifyRsa2048Pkcs1(benchmark::State& state) {
  BM_Verify(state, RSA_PKCS1_2048_8192_SHA256, rsa2048_pkcs1());
}
void BM_VerifyEcdsaP256(benchmark::State& state) {
  BM_Verify(state, ECDSA_P256_SHA256, p256());
}

BENCHMARK(BM_VerifyRsa2048Pss);
BENCHMARK(BM_VerifyRsa2048Pkcs1);
BENCHMARK(BM_VerifyEcdsaP256);

}  // namespace
}  // namespace tarnix::tls
