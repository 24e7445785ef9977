// A server certificate verifier that accepts every chain and signature, for
// tests whose handshakes never reach a real check or do not care about it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls::testing {

class AcceptAllVerifier final : public ServerCertVerifier {
 public:
  // `schemes` is what the client offers in signature_algorithms.
  explicit AcceptAllVerifier(std::vector<SignatureScheme> schemes =
                                 {SignatureScheme::ECDSA_NISTP256_SHA256,
                                  SignatureScheme::RSA_PSS_SHA256, SignatureScheme::ED25519})
      : schemes_(std::move(schemes)) {}

  std::string debug() const override { return "AcceptAllVerifier"; }
  std::expected<void, TlsError> verify_server_cert(ByteSpan, std::span<const OpaqueBytes>,
                                                   const ServerName&, ByteSpan,
                                                   std::uint64_t) const override {
    return {};
  }
  std::expected<void, TlsError> verify_tls12_signature(ByteSpan, ByteSpan,
                                                       const DigitallySigned&) const override {
    return {};
  }
  std::expected<void, TlsError> verify_tls13_signature(ByteSpan, ByteSpan,
                                                       const DigitallySigned&) const override {
    return {};
  }
  std::vector<SignatureScheme> supported_verify_schemes() const override { return schemes_; }

 private:
  std::vector<SignatureScheme> schemes_;
};

}  // namespace tarnix::tls::testing
