// Trust anchors as libcrypto's trusted roots.

#include <openssl/x509v3.h>

#include <array>
#include <new>

#include "crypto/error_scope.hpp"
#include "tls/provider/der.hpp"
#include "x509_chain.hpp"

namespace tarnix::tls {
namespace {

base::Bytes concat(std::initializer_list<base::ByteSpan> parts) {
  base::Bytes out;
  for (auto part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The placeholder signature's algorithm: Ed25519 (1.3.101.112).
constexpr std::array<std::uint8_t, 7> kPlaceholderAlgorithm = {0x30, 0x05, 0x06, 0x03,
                                                               0x2B, 0x65, 0x70};
constexpr std::array<std::uint8_t, 5> kVersion3 = {0xA0, 0x03, 0x02, 0x01, 0x02};
constexpr std::array<std::uint8_t, 3> kSerial = {0x02, 0x01, 0x01};
constexpr std::array<std::uint8_t, 3> kCritical = {0x01, 0x01, 0xFF};
constexpr std::array<std::uint8_t, 5> kBasicConstraintsOid = {0x06, 0x03, 0x55, 0x1D, 0x13};
constexpr std::array<std::uint8_t, 5> kNameConstraintsOid = {0x06, 0x03, 0x55, 0x1D, 0x1E};
// BasicConstraints { cA TRUE }, no path length limit.
constexpr std::array<std::uint8_t, 5> kCaTrue = {0x30, 0x03, 0x01, 0x01, 0xFF};
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kExtensionsTag = 0xA3;  // [3] EXPLICIT Extensions

base::Bytes extension(base::ByteSpan oid, base::ByteSpan value) {
  return der::wrap(der::kSequence, concat({oid, kCritical}), der::wrap(der::kOctetString, value));
}

}  // namespace

evp::X509Ptr anchor_certificate(const TrustAnchor& anchor) {
  const base::Bytes name = der::wrap(der::kSequence, anchor.subject);
  const base::Bytes validity =
      der::wrap(der::kSequence, der::wrap(kUtcTime, base::as_bytes("700101000000Z")),
                der::wrap(kGeneralizedTime, base::as_bytes("99991231235959Z")));
  base::Bytes extensions = extension(kBasicConstraintsOid, kCaTrue);
  if (anchor.name_constraints) {
    const base::Bytes constraints = extension(kNameConstraintsOid, *anchor.name_constraints);
    extensions.insert(extensions.end(), constraints.begin(), constraints.end());
  }
  const base::Bytes tbs = der::wrap(
      der::kSequence,
      concat({kVersion3, kSerial, kPlaceholderAlgorithm, name, validity, name, anchor.spki,
              der::wrap(kExtensionsTag, der::wrap(der::kSequence, extensions))}));
  const std::array<std::uint8_t, 65> signature{};  // no unused bits, 64 zero bytes
  const base::Bytes cert = der::wrap(der::kSequence, concat({tbs, kPlaceholderAlgorithm}),
                                     der::wrap(der::kBitString, signature));
  return parse_whole_certificate(cert);
}

WebPkiServerVerifier::AnchorStore::AnchorStore(const RootCertStore& roots)
    : store_(X509_STORE_new()) {
  if (!store_) throw std::bad_alloc();
  crypto::ErrorScope mark;
  for (const auto& anchor : roots.anchors()) {
    // An anchor libcrypto cannot read (a key of a kind it does not know)
    // could never be the end of a path it builds.
    auto cert = anchor_certificate(anchor);
    if (!cert) continue;
    // Work out the extension flags now, while only this thread sees the
    // certificate, rather than in the first validations that share it.
    X509_check_purpose(cert.get(), -1, 0);
    X509_STORE_add_cert(store_.get(), cert.get());
  }
}

}  // namespace tarnix::tls
