// Writers of the length-prefixed lists that several handshake messages share.
// Prefixes are filled in once the elements are written; the emptiness and
// size rules of a list are checked only when it is read.

#include <vector>

#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

// Opens a prefix of the given width, appends the elements in order, then closes the prefix so that
// it holds the byte count, not the element count. The closing call must come after the last
// element. An empty vector still writes its prefix, with the value 0.
template <class T, class PutElement>
void put_list(const std::vector<T>& elements, std::uint8_t prefix_width, Bytes& out,
              PutElement put_element) {
  auto list = begin_length_prefix(out, prefix_width);
  for (const auto& element : elements)
    put_element(element, out);
  finish_length_prefix(out, list);
}

// A bare template name cannot be deduced as put_list's callable, so callers pass this with its
// code type spelled out.
void put_code_element(auto code, Bytes& out) {
  put_code(code, out);
}

}  // namespace

// Both the list and each certificate have a three-byte length: one certificate of 1000 bytes gives
// a list length of 1003 and 1006 bytes in all.
void encode_tls12_certificate_chain(const CertificateChain& chain, Bytes& out) {
  put_list(chain, 3, out, [](const OpaqueBytes& cert, Bytes& o) { put_vec24(cert.view(), o); });
}

void encode_tls13_certificate_entries(const std::vector<Tls13CertificateEntry>& entries,
                                      Bytes& out) {
  put_list(entries, 3, out, [](const Tls13CertificateEntry& entry, Bytes& o) {
    put_vec24(entry.cert.view(), o);
    // This prefix is written for each entry, so one without a status still carries an empty
    // extension block, 00 00.
    auto extensions = begin_length_prefix(o, 2);
    if (entry.status_request) {
      encode_extension_type(ExtensionType::StatusRequest, o);
      // A 10-byte OCSP response gives a body of 1 + 3 + 10 = 14 bytes and, with the extension's
      // type and length, a block of 18.
      auto body = begin_length_prefix(o, 2);
      put_code(CertificateStatusType::OCSP, o);
      put_vec24(entry.status_request->ocsp_response.view(), o);
      finish_length_prefix(o, body);
    }
    finish_length_prefix(o, extensions);
  });
}

void encode_client_certificate_types(const std::vector<ClientCertificateType>& types, Bytes& out) {
  put_list(types, 1, out, put_code_element<ClientCertificateType>);
}

void encode_distinguished_names(const std::vector<Bytes>& names, Bytes& out) {
  put_list(names, 2, out, [](const Bytes& name, Bytes& o) { put_vec16(name, o); });
}

void encode_psk_binders(const std::vector<Bytes>& binders, Bytes& out) {
  put_list(binders, 2, out, [](const Bytes& binder, Bytes& o) { put_vec8(binder, o); });
}

void encode_certificate_types(const std::vector<CertificateType>& types, Bytes& out) {
  put_list(types, 1, out, put_code_element<CertificateType>);
}

void encode_signature_schemes(const std::vector<SignatureScheme>& schemes, Bytes& out) {
  put_list(schemes, 2, out, put_code_element<SignatureScheme>);
}

// The one-byte prefix counts bytes while each code takes two, so three algorithms give a prefix of
// 6.
void encode_cert_compression_algorithms(
    const std::vector<CertificateCompressionAlgorithm>& algorithms, Bytes& out) {
  put_list(algorithms, 1, out, put_code_element<CertificateCompressionAlgorithm>);
}

}  // namespace tarnix::tls
