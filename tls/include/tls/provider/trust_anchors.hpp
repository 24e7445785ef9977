// Trust anchors: the parts of a root certificate that chain validation needs
// (its subject, its key and its name constraints), the store that holds them,
// and the system's public roots in that form.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "tls/error/tls_error.hpp"

namespace tarnix::tls {

struct TrustAnchor {
  base::Bytes subject;  // the DER contents of the subject Name, without its SEQUENCE header
  base::Bytes spki;     // the DER of the SubjectPublicKeyInfo
  std::optional<base::Bytes> name_constraints;  // the DER of the extension's value
  friend bool operator==(const TrustAnchor&, const TrustAnchor&) = default;
};

// The anchor of a DER certificate. Its own signature and validity period are
// not looked at: an anchor is trusted because it was chosen, not because of
// what it says about itself. A version 1 certificate gives an anchor without
// name constraints. Malformed input is InvalidCertificate BadEncoding.
std::expected<TrustAnchor, TlsError> trust_anchor_from_der(base::ByteSpan der);

// An ordered list of anchors; duplicates are kept. Filled by one thread
// before it is shared, read-only afterwards.
class RootCertStore {
 public:
  RootCertStore() = default;

  const std::vector<TrustAnchor>& anchors() const { return roots_; }
  std::size_t size() const { return roots_.size(); }
  bool empty() const { return roots_.empty(); }

  void push(TrustAnchor anchor) { roots_.push_back(std::move(anchor)); }
  void extend(std::span<const TrustAnchor> anchors) {
    roots_.insert(roots_.end(), anchors.begin(), anchors.end());
  }

  // "(144 roots)": only the count, never the anchors.
  std::string debug() const;

 private:
  std::vector<TrustAnchor> roots_;
};

// Adds the certificate's anchor at the end of the store. The bytes are taken
// and released after the call; on failure the store is unchanged.
std::expected<void, TlsError> root_store_add(RootCertStore& store, base::Bytes der);

// The anchors of every CERTIFICATE block of a PEM bundle, in order.
// Certificates that do not give an anchor are skipped; reading stops at a
// damaged block.
std::vector<TrustAnchor> trust_anchors_from_pem(std::string_view pem);

// The system's public roots (the distribution's CA bundle), read the first
// time they are asked for and kept for the life of the process. Empty when
// the bundle cannot be read.
const std::vector<TrustAnchor>& builtin_trust_anchors();

}  // namespace tarnix::tls
