// The lists the handshake messages share. Each follows its list's prefix rule;
// elements are read from exactly the counted bytes, and byte strings are owned
// copies.
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/lists.hpp"

namespace tarnix::tls {
namespace {

// The age is a plain 32-bit number with no prefix of its own, directly after the identity. A
// 3-byte identity therefore makes an element of 2 + 3 + 4 = 9 bytes.
Decoded<PskIdentityItem> read_psk_identity(WireReader& r) {
  auto identity = read_opaque_u16_nonempty(r);
  if (!identity) return fail(identity.error());
  auto age = r.u32();
  if (!age) return fail(age.error());
  return PskIdentityItem{std::move(*identity), *age};
}

}  // namespace

Decoded<std::vector<NamedGroup>> read_named_groups(WireReader& r) {
  return read_list<NamedGroup>(r, lists::kNamedGroups, read_named_group);
}

Decoded<std::vector<Compression>> read_compressions(WireReader& r) {
  return read_list<Compression>(r, lists::kCompressions, read_code<Compression>);
}

Decoded<std::vector<ExtensionType>> read_extension_types(WireReader& r) {
  return read_list<ExtensionType>(r, lists::kExtensionTypes, read_code<ExtensionType>);
}

// Two lengths are nested here: in 00 03 02 68 32 the list holds 3 bytes, and its only name has
// length 2 and reads h2. A name of length 0 is an error.
Decoded<std::vector<Bytes>> read_protocol_names(WireReader& r) {
  return read_list<Bytes>(r, lists::kProtocolNames, read_opaque_u8_nonempty);
}

// Each element is a group, a two-byte key length and the key, so an X25519 share takes 2 + 2 + 32
// = 36 bytes.
Decoded<std::vector<KeyShareItem>> read_key_shares(WireReader& r) {
  return read_list<KeyShareItem>(r, lists::kKeyShares, read_key_share_item);
}

// Names here have two-byte lengths, unlike protocol names and binders, whose lengths are one byte.
Decoded<std::vector<Bytes>> read_distinguished_names(WireReader& r) {
  return read_list<Bytes>(r, lists::kDistinguishedNames, read_opaque_u16_nonempty);
}

// In TLS 1.3 the nth binder belongs to the nth identity of the separate identity list, so the
// order of the elements carries meaning.
Decoded<std::vector<Bytes>> read_psk_binders(WireReader& r) {
  return read_list<Bytes>(r, lists::kPskBinders, read_opaque_u8_nonempty);
}

Decoded<std::vector<PskIdentityItem>> read_psk_identities(WireReader& r) {
  return read_list<PskIdentityItem>(r, lists::kPskIdentities, read_psk_identity);
}

Decoded<std::vector<CertificateType>> read_certificate_types(WireReader& r) {
  return read_list<CertificateType>(r, lists::kCertificateTypes, read_certificate_type);
}

Decoded<std::vector<SignatureScheme>> read_signature_schemes(WireReader& r) {
  return read_list<SignatureScheme>(r, lists::kSignatureSchemes, read_signature_scheme);
}

Decoded<std::vector<CertificateCompressionAlgorithm>> read_cert_compression_algorithms(
    WireReader& r) {
  return read_list<CertificateCompressionAlgorithm>(r, lists::kCertificateCompressionAlgorithms,
                                                    read_code<CertificateCompressionAlgorithm>);
}

Decoded<std::vector<CipherSuite>> read_cipher_suites(WireReader& r) {
  return read_list<CipherSuite>(r, lists::kCipherSuites, read_cipher_suite);
}

}  // namespace tarnix::tls
