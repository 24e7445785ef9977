/*
 * Decides how the client answers a certificate request: with a certificate and a signer, or with
 * an empty certificate. The resolver picks by issuer hints and signature schemes, and its choice
 * stands only if it has a key that yields a signer for the offered schemes.
 */
#include "tls/client/client_auth.hpp"

#include <utility>
#include <vector>

namespace tarnix::tls {

ClientAuthPlan resolve_client_auth(const ClientCertResolver& resolver,
                                   std::optional<std::span<const base::Bytes>> issuers,
                                   std::span<const SignatureScheme> schemes,
                                   std::optional<base::Bytes> context,
                                   std::shared_ptr<const CertificateCompressor> compressor) {
  const std::span<const base::Bytes> hints = issuers.value_or(std::span<const base::Bytes>());
  if (auto certified = resolver.resolve(hints, schemes)) {
    if (auto signer = certified->key ? certified->key->choose_scheme(schemes) : nullptr) {
      return {ClientAuthPlan::Certificate{std::move(certified), std::move(signer),
                                          std::move(context), std::move(compressor)}};
    }
  }
  // The context is moved only in the branch that returns above, so it is still intact here.
  return {ClientAuthPlan::EmptyCertificate{std::move(context)}};
}

}  // namespace tarnix::tls
