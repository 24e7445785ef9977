// The web-PKI verifier's use of libcrypto's X.509 code: anchors as trusted
// roots, chain validation, the server-name check, and the translation of
// libcrypto's verdicts into certificate errors.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <expected>
#include <memory>

#include "base/bytes.hpp"
#include "evp_util.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::tls {

// The whole input as one certificate (nothing after it), or null.
evp::X509Ptr parse_whole_certificate(base::ByteSpan der);

// A trusted root that stands for an anchor: the anchor's subject as subject
// and issuer, its key, its name constraints, a CA basic constraint and a
// validity period that covers every verification time. Its own signature is
// a placeholder: libcrypto never checks a trusted root's self-signature
// unless asked to (X509_V_FLAG_CHECK_SS_SIGNATURE). Null for an anchor
// libcrypto cannot read.
evp::X509Ptr anchor_certificate(const TrustAnchor& anchor);

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

class WebPkiServerVerifier::AnchorStore {
 public:
  explicit AnchorStore(const RootCertStore& roots);
  // libcrypto locks the store for its lookups; validations may run at once.
  X509_STORE* get() const { return store_.get(); }

 private:
  X509StorePtr store_;
};

// Validates leaf ← intermediates ← an anchor of the store at `now` for server
// authentication, every signature on the path checked with an algorithm of
// `supported`.
std::expected<void, TlsError> verify_chain(X509_STORE* anchors, X509* leaf,
                                           STACK_OF(X509) * intermediates, std::uint64_t now,
                                           const WebPkiSupportedAlgorithms& supported);

// Success when a subjectAltName entry of the certificate matches the name,
// else NotValidForNameContext with the names the certificate presents.
std::expected<void, TlsError> check_server_name(X509* leaf, const ServerName& name);

// libcrypto's verdict (an X509_V_ERR_ code about `cert`) as the certificate
// error it means.
TlsError certificate_error_from_x509(int code, X509* cert, std::uint64_t now);

}  // namespace tarnix::tls
