// The certificate messages: TLS 1.3 Certificate (entries with their status
// extension), the TLS 1.2 chain, both CertificateRequests, CertificateStatus
// and CompressedCertificate. Certificate and OCSP bytes stay views into the
// received message.
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/lists.hpp"
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {
namespace {

// Accepts the status extension alone; a certificate entry carrying another type fails to decode
// instead of having it skipped.
Decoded<void> read_certificate_entry_extension(Tls13CertificateEntry& entry, ExtensionType type,
                                               WireReader& body) {
  if (type != ExtensionType::StatusRequest)
    return fail(InvalidMessage::Kind::UnknownCertificateExtension);
  return read_extension_field(entry.status_request, type, body, "CertificateExtensions",
                              read_certificate_status);
}

// Reads the certificate with its 24-bit length, then the entry's own extension block. The lambda
// fills entry in place, so a failure partway discards the whole entry.
Decoded<Tls13CertificateEntry> read_tls13_certificate_entry(WireReader& r) {
  Tls13CertificateEntry entry;
  auto cert = read_opaque_u24(r);
  if (!cert) return fail(cert.error());
  entry.cert = std::move(*cert);
  auto read = read_extension_block(r, [&](ExtensionType type, WireReader& body) {
    return read_certificate_entry_extension(entry, type, body);
  });
  if (!read) return fail(read.error());
  return entry;
}

// Gives read_list a plain function to call for each element.
Decoded<ClientCertificateType> read_client_certificate_type(WireReader& r) {
  return read_code<ClientCertificateType>(r);
}

// Routes each extension to its field in ext. Unlike a certificate entry, a request may carry types
// with no field here; those go to others and do not fail the message merely for being unknown.
Decoded<void> read_certificate_request_extension(CertificateRequestExtensions& ext,
                                                 SeenExtensions& others, ExtensionType type,
                                                 WireReader& body) {
  constexpr std::string_view kRecord = "CertificateRequestExtensions";
  switch (type) {
    case ExtensionType::SignatureAlgorithms:
      return read_extension_field(ext.signature_algorithms, type, body, kRecord,
                                  read_signature_schemes);
    case ExtensionType::CompressCertificate:
      return read_extension_field(ext.compress_certificate, type, body, kRecord,
                                  read_cert_compression_algorithms);
    case ExtensionType::CertificateAuthorities:
      return read_extension_field(ext.certificate_authorities, type, body, kRecord,
                                  read_distinguished_names);
    default:
      // note can still return an error, which ends the block, so its result has to be passed on.
      return others.note(type);
  }
}

}  // namespace

// Reads the request context with its one-byte length, then the entries. The order is fixed by the
// wire format, since each read advances r. An empty context is a single zero byte.
Decoded<Tls13CertificatePayload> read_tls13_certificate(WireReader& r) {
  auto context = read_opaque_u8(r);
  if (!context) return fail(context.error());
  auto entries =
      read_list<Tls13CertificateEntry>(r, lists::kCertificates, read_tls13_certificate_entry);
  if (!entries) return fail(entries.error());
  return Tls13CertificatePayload{std::move(*context), std::move(*entries)};
}

// Shares the list limits of the TLS 1.3 reader, but its elements are bare certificates. The TLS
// 1.3 entry reader cannot serve here: it would take the next certificate's length for the start of
// an extension block.
Decoded<Tls12CertificateChain> read_tls12_certificate_chain(WireReader& r) {
  auto certs = read_list<OpaqueBytes>(r, lists::kCertificates, read_opaque_u24);
  if (!certs) return fail(certs.error());
  return Tls12CertificateChain{std::move(*certs)};
}

// The three lists follow one another directly, with no extension types to tell them apart, so
// reading them out of order would misinterpret the bytes. Signature schemes and authorities use
// the same readers as the TLS 1.3 request, where they are extension bodies instead.
Decoded<Tls12CertificateRequestPayload> read_tls12_certificate_request(WireReader& r) {
  auto types = read_list<ClientCertificateType>(r, lists::kClientCertificateTypes,
                                                read_client_certificate_type);
  if (!types) return fail(types.error());
  auto schemes = read_signature_schemes(r);
  if (!schemes) return fail(schemes.error());
  auto authorities = read_distinguished_names(r);
  if (!authorities) return fail(authorities.error());
  return Tls12CertificateRequestPayload{std::move(*types), std::move(*schemes),
                                        std::move(*authorities)};
}

// The request context precedes the extensions. Extensions that did not arrive leave their fields
// in ext as they were constructed; this reader does not insist on a particular one being present.
Decoded<Tls13CertificateRequestPayload> read_tls13_certificate_request(WireReader& r) {
  auto context = read_opaque_u8(r);
  if (!context) return fail(context.error());
  CertificateRequestExtensions ext;
  // Codes without a field only count for repeats and are then forgotten.
  SeenExtensions others;
  auto read = read_extension_block(r, [&](ExtensionType type, WireReader& body) {
    return read_certificate_request_extension(ext, others, type, body);
  });
  if (!read) return fail(read.error());
  return Tls13CertificateRequestPayload{std::move(*context), std::move(ext)};
}

// Serves both the standalone message and the status extension inside a TLS 1.3 certificate entry,
// so a change here affects both.
Decoded<CertificateStatusPayload> read_certificate_status(WireReader& r) {
  auto status_type = read_code<CertificateStatusType>(r);
  if (!status_type) return fail(status_type.error());
  // Checked before the response is read, because the layout of what follows depends on the type.
  // The reader of the client's status request differs: it keeps other types as raw bytes.
  if (*status_type != CertificateStatusType::OCSP)
    return fail(InvalidMessage::Kind::InvalidCertificateStatusType);
  auto response = read_opaque_u24(r);
  if (!response) return fail(response.error());
  return CertificateStatusPayload{std::move(*response)};
}

// Returns the body still compressed. The first 24-bit number is the announced size after
// decompression; the second is the length prefix of the compressed bytes and is consumed by
// read_opaque_u24.
Decoded<CompressedCertificateBody> read_compressed_certificate(WireReader& r) {
  auto algorithm = read_code<CertificateCompressionAlgorithm>(r);
  if (!algorithm) return fail(algorithm.error());
  // Neither the algorithm nor the announced size is judged here: the state
  // that decompresses applies its own limits.
  auto length = r.u24();
  if (!length) return fail(length.error());
  auto compressed = read_opaque_u24(r);
  if (!compressed) return fail(compressed.error());
  return CompressedCertificateBody{*algorithm, *length, std::move(*compressed)};
}

}  // namespace tarnix::tls
