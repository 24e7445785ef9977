// What the client answers a server's CertificateRequest with: a certificate
// and the signer for its CertificateVerify, or an empty certificate message.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/provider/client_cert_resolver.hpp"
#include "tls/provider/signing_key.hpp"

namespace tarnix::tls {

class CertificateCompressor;

struct ClientAuthPlan {
  // No CertificateRequest was seen.
  struct NoAuth {};
  // A Certificate message without certificates.
  struct EmptyCertificate {
    std::optional<base::Bytes> context;  // TLS 1.3 certificate_request_context
  };
  struct Certificate {
    std::shared_ptr<const CertifiedKey> certified_key;
    std::unique_ptr<Signer> signer;
    std::optional<base::Bytes> context;
    // Null: the certificate is sent uncompressed.
    std::shared_ptr<const CertificateCompressor> compressor;
  };

  std::variant<NoAuth, EmptyCertificate, Certificate> value;
};

// Asks the resolver for a key for the server's acceptable issuers (none: an
// empty list) and schemes, and the key for a signer of one of the schemes;
// without both the answer is an empty certificate.
ClientAuthPlan resolve_client_auth(const ClientCertResolver& resolver,
                                   std::optional<std::span<const base::Bytes>> issuers,
                                   std::span<const SignatureScheme> schemes,
                                   std::optional<base::Bytes> context,
                                   std::shared_ptr<const CertificateCompressor> compressor);

}  // namespace tarnix::tls
