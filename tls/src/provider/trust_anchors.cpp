#include "tls/provider/trust_anchors.hpp"

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypto/error_scope.hpp"
#include "evp_util.hpp"
#include "tls/provider/der.hpp"
#include "x509_chain.hpp"

namespace tarnix::tls {
namespace {

constexpr std::uint8_t kExplicitVersionTag = 0xA0;  // [0] EXPLICIT Version
// Every length a version 1 certificate declares stays below this.
constexpr std::size_t kMaxVersion1Length = 65535;

TlsError bad_encoding() {
  return TlsError::invalid_certificate(PeerCertificateError::Kind::BadEncoding);
}

}  // namespace

evp::X509Ptr parse_whole_certificate(base::ByteSpan der) {
  crypto::ErrorScope mark;
  const unsigned char* at = der.data();
  evp::X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (cert && at != der.data() + der.size()) cert.reset();
  return cert;
}

namespace {

struct SubjectAndKey {
  base::ByteSpan subject;  // contents
  base::Bytes spki;        // whole element
};

// The subject and SubjectPublicKeyInfo straight from the certificate's bytes,
// so the anchor keeps exactly what the certificate holds. A version 1
// TBSCertificate is exactly serial and five SEQUENCEs; a version 3 one starts
// with its version and may carry more after the key.
std::optional<SubjectAndKey> read_subject_and_key(base::ByteSpan der, bool version1) {
  auto within_limit = [&](base::ByteSpan contents) {
    return !version1 || contents.size() < kMaxVersion1Length;
  };
  auto certificate = der::single(der, der::kSequence);
  if (!certificate || !within_limit(*certificate)) return std::nullopt;
  der::Reader outer(*certificate);
  auto tbs = outer.expect(der::kSequence);
  auto signature_algorithm = outer.expect(der::kSequence);
  auto signature = outer.expect(der::kBitString);
  if (!tbs || !signature_algorithm || !signature || !outer.empty()) return std::nullopt;
  if (!within_limit(*tbs) || !within_limit(*signature_algorithm) || !within_limit(*signature))
    return std::nullopt;

  der::Reader fields(*tbs);
  if (!version1 && !fields.expect(kExplicitVersionTag)) return std::nullopt;
  auto serial = fields.expect(der::kInteger);
  if (!serial || !within_limit(*serial)) return std::nullopt;
  base::ByteSpan sequences[5];  // signature, issuer, validity, subject, subjectPublicKeyInfo
  for (auto& field : sequences) {
    auto contents = fields.expect(der::kSequence);
    if (!contents || !within_limit(*contents)) return std::nullopt;
    field = *contents;
  }
  if (version1 && !fields.empty()) return std::nullopt;
  // Re-wrapping gives back the original bytes: the reader only takes the
  // shortest length form.
  return SubjectAndKey{sequences[3], der::wrap(der::kSequence, sequences[4])};
}

std::optional<base::Bytes> name_constraints_of(const X509* cert) {
  const int at = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
  if (at < 0) return std::nullopt;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  const auto* data = ASN1_STRING_get0_data(value);
  return base::Bytes(data, data + ASN1_STRING_length(value));
}

}  // namespace

std::expected<TrustAnchor, TlsError> trust_anchor_from_der(base::ByteSpan der) {
  auto cert = parse_whole_certificate(der);
  if (!cert) return std::unexpected(bad_encoding());
  // X509_get_version gives the encoded value: 0 for version 1, 2 for version 3.
  const long version = X509_get_version(cert.get());
  if (version != 0 && version != 2) return std::unexpected(bad_encoding());
  const bool version1 = version == 0;
  auto fields = read_subject_and_key(der, version1);
  if (!fields) return std::unexpected(bad_encoding());
  TrustAnchor anchor{
      .subject = base::Bytes(fields->subject.begin(), fields->subject.end()),
      .spki = std::move(fields->spki),
      .name_constraints = version1 ? std::nullopt : name_constraints_of(cert.get()),
  };
  return anchor;
}

std::string RootCertStore::debug() const {
  return fmt::format("({} roots)", roots_.size());
}

std::expected<void, TlsError> root_store_add(RootCertStore& store, base::Bytes der) {
  auto anchor = trust_anchor_from_der(der);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  store.push(std::move(*anchor));
  return {};
}

}  // namespace tarnix::tls
