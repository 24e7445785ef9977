// Chain validation and the server-name check with libcrypto's X.509 code.

#include "x509_chain.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "crypto/error_scope.hpp"
#include "tls/provider/der.hpp"

namespace tarnix::tls {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

TlsError bad_encoding() {
  return TlsError::invalid_certificate(PeerCertificateError::Kind::BadEncoding);
}

// A certificate's signed part and its signature.
struct SignedCertificate {
  base::Bytes der;
  base::Bytes tbs;                     // the whole TBSCertificate element: what the issuer signed
  base::ByteSpan signature_algorithm;  // the AlgorithmIdentifier's contents
  base::ByteSpan signature;            // the BIT STRING's bits
};

std::optional<SignedCertificate> signed_parts(X509* cert) {
  SignedCertificate out;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  auto certificate = der::single(out.der, der::kSequence);
  if (!certificate) return std::nullopt;
  der::Reader outer(*certificate);
  auto tbs = outer.expect(der::kSequence);
  auto algorithm = outer.expect(der::kSequence);
  auto bits = outer.expect(der::kBitString);
  if (!tbs || !algorithm || !bits || !outer.empty() || bits->empty() || (*bits)[0] != 0)
    return std::nullopt;
  // The reader takes only the shortest length form, so wrapping again gives
  // back the signed bytes.
  out.tbs = der::wrap(der::kSequence, *tbs);
  out.signature_algorithm = *algorithm;
  out.signature = bits->subspan(1);
  return out;
}

std::vector<base::Bytes> signature_algorithm_ids(AlgorithmList algorithms) {
  std::vector<base::Bytes> ids;
  for (const auto* algorithm : algorithms)
    ids.emplace_back(algorithm->signature_alg_id.begin(), algorithm->signature_alg_id.end());
  return ids;
}

// The issuer's signature on `cert`, checked with the provider's algorithms
// for its signature identifier: one that does not take the issuer's kind of
// key passes to the next, any other failure is final.
std::expected<void, TlsError> check_signature(X509* cert, X509* issuer,
                                              const WebPkiSupportedAlgorithms& supported) {
  auto parts = signed_parts(cert);
  if (!parts) return std::unexpected(bad_encoding());
  auto issuer_key = subject_public_key_info_of(issuer);
  if (!issuer_key) return std::unexpected(to_tls_error(issuer_key.error()));
  std::optional<SignatureCheckError> wrong_key;
  for (const auto* algorithm : supported.all) {
    if (!std::ranges::equal(algorithm->signature_alg_id, parts->signature_algorithm)) continue;
    auto verified = verify_with_algorithm(*algorithm, *issuer_key, parts->tbs, parts->signature);
    if (verified) return {};
    if (verified.error().kind !=
        SignatureCheckError::Kind::UnsupportedSignatureAlgorithmForPublicKey)
      return std::unexpected(to_tls_error(verified.error()));
    wrong_key = std::move(verified.error());
  }
  if (wrong_key) return std::unexpected(to_tls_error(*wrong_key));
  return std::unexpected(
      TlsError::invalid_certificate(PeerCertificateError::unsupported_signature_algorithm_context(
          {base::Bytes(parts->signature_algorithm.begin(), parts->signature_algorithm.end()),
           signature_algorithm_ids(supported.all)})));
}

std::optional<std::string> address_text(const ASN1_OCTET_STRING* address) {
  const int len = ASN1_STRING_length(address);
  const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : AF_UNSPEC;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_UNSPEC ||
      inet_ntop(family, ASN1_STRING_get0_data(address), text, sizeof text) == nullptr)
    return std::nullopt;
  return std::string(text);
}

// The DNS names and IP addresses of the subjectAltName, in certificate order.
// Other kinds of entry can never match a server name and are left out.
std::vector<std::string> presented_names(X509* cert) {
  std::vector<std::string> names;
  auto* entries =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (entries == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
    if (entry->type == GEN_DNS) {
      const auto* data = ASN1_STRING_get0_data(entry->d.dNSName);
      names.emplace_back(reinterpret_cast<const char*>(data),
                         static_cast<std::size_t>(ASN1_STRING_length(entry->d.dNSName)));
    } else if (entry->type == GEN_IPADD) {
      if (auto text = address_text(entry->d.iPAddress)) names.push_back(std::move(*text));
    }
  }
  GENERAL_NAMES_free(entries);
  return names;
}

}  // namespace

namespace {

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;

struct Validation {
  StoreCtxPtr ctx;
  bool ok = false;

  int code() const { return X509_STORE_CTX_get_error(ctx.get()); }
  TlsError refusal(std::uint64_t now) const {
    return certificate_error_from_x509(code(), X509_STORE_CTX_get_current_cert(ctx.get()), now);
  }
};

// libcrypto's validation for server authentication at `now`. With a trusted
// stack, that stack stands in for the store's roots.
Validation validate(X509_STORE* anchors, X509* leaf, STACK_OF(X509) * intermediates,
                    std::uint64_t now, STACK_OF(X509) * trusted = nullptr) {
  Validation run{StoreCtxPtr(X509_STORE_CTX_new())};
  if (!run.ctx) throw std::bad_alloc();
  X509_STORE_CTX* ctx = run.ctx.get();
  crypto::ErrorScope mark;
  if (X509_STORE_CTX_init(ctx, anchors, leaf, intermediates) != 1) throw std::bad_alloc();
  if (trusted != nullptr) X509_STORE_CTX_set0_trusted_stack(ctx, trusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
  // A path may end at any anchor, whether or not its certificate was
  // self-signed: the anchor is what was chosen to be trusted.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Server authentication (id-kp-serverAuth), for the leaf and every CA.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  run.ok = X509_verify_cert(ctx) == 1;
  return run;
}

struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// A self-signed server certificate whose issuer is an anchor: libcrypto stops
// at the self-signature, but the anchor's key signing the certificate is a
// path like any other. The certificate's own checks (time, purpose) run with
// it as the only trusted certificate; then the anchor's signature and name
// constraints.
std::expected<void, TlsError> verify_issued_by_anchor(X509_STORE* anchors, X509* leaf,
                                                      std::uint64_t now,
                                                      const WebPkiSupportedAlgorithms& supported,
                                                      TlsError refusal) {
  X509* anchor = nullptr;
  // The store has no lookup methods and is never changed once built, so its
  // list may be read without its lock.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(anchors);
  for (int i = 0; i < sk_X509_OBJECT_num(objects) && anchor == nullptr; ++i) {
    X509* candidate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (candidate != nullptr &&
        X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(leaf)) == 0 &&
        check_signature(leaf, candidate, supported))
      anchor = candidate;
  }
  if (anchor == nullptr) return std::unexpected(std::move(refusal));

  std::unique_ptr<STACK_OF(X509), X509StackFree> trusted(sk_X509_new_null());
  if (!trusted || sk_X509_push(trusted.get(), leaf) <= 0) throw std::bad_alloc();
  auto own_checks = validate(anchors, leaf, nullptr, now, trusted.get());
  if (!own_checks.ok) return std::unexpected(own_checks.refusal(now));

  auto* constraints = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(anchor, NID_name_constraints, nullptr, nullptr));
  if (constraints == nullptr) return {};
  const int verdict = NAME_CONSTRAINTS_check(leaf, constraints);
  NAME_CONSTRAINTS_free(constraints);
  if (verdict != X509_V_OK) return std::unexpected(certificate_error_from_x509(verdict, leaf, now));
  return {};
}

}  // namespace

std::expected<void, TlsError> verify_chain(X509_STORE* anchors, X509* leaf,
                                           STACK_OF(X509) * intermediates, std::uint64_t now,
                                           const WebPkiSupportedAlgorithms& supported) {
  auto run = validate(anchors, leaf, intermediates, now);
  if (!run.ok) {
    if (run.code() == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
      return verify_issued_by_anchor(anchors, leaf, now, supported, run.refusal(now));
    return std::unexpected(run.refusal(now));
  }
  // libcrypto took whichever algorithm the certificate named; the provider
  // decides which ones are acceptable (key sizes, curves, digests). The last
  // certificate of the path is the anchor's, whose signature means nothing.
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(run.ctx.get());
  for (int i = 0; i + 1 < sk_X509_num(path); ++i) {
    auto checked = check_signature(sk_X509_value(path, i), sk_X509_value(path, i + 1), supported);
    if (!checked) return checked;
  }
  return {};
}

std::expected<void, TlsError> check_server_name(X509* leaf, const ServerName& name) {
  int matched = 0;
  if (name.is_ip_address()) {
    const auto address = name.ip_address();
    matched = X509_check_ip(leaf, address.data(), address.size(), 0);
  } else {
    // Only the subjectAltName counts (never the subject's common name), and a
    // wildcard stands for a whole label.
    const auto dns_name = name.dns_name();
    matched = X509_check_host(
        leaf, dns_name.data(), dns_name.size(),
        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  }
  if (matched == 1) return {};
  return std::unexpected(TlsError::invalid_certificate(
      PeerCertificateError::not_valid_for_name_context(name.text(), presented_names(leaf))));
}

}  // namespace tarnix::tls
