// Handshake messages as bytes: the four-byte header (type, u24 body length)
// and the body of each payload kind, and the ClientHello body, which
// Encrypted Client Hello also writes in its compressed inner form.

#include <type_traits>
#include <utility>
#include <variant>

#include "tls/codec/client_extensions.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

using HT = HandshakeType;

// Merges several lambdas into one object whose call operator is overloaded on the payload type.
// std::visit needs a match for each alternative, so a new payload kind without a lambda is a
// compile error here rather than a message silently left out.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The prefix is one byte and counts bytes, not methods; the list holding just Null is written as
// 01 00.
void put_compressions(const std::vector<Compression>& methods, Bytes& out) {
  auto list = begin_length_prefix(out, 1);
  for (auto method : methods)
    put_code(method, out);
  finish_length_prefix(out, list);
}

void put_server_hello(const ServerHelloPayload& hello, Bytes& out) {
  put_code(hello.legacy_version, out);
  put_raw(hello.random, out);
  encode_session_id(hello.session_id, out);
  put_u16(encode_cipher_suite(hello.cipher_suite), out);
  put_code(hello.compression_method, out);
  // A moved-from payload has no extension record; it has no extensions.
  encode_server_extensions(hello.extensions ? *hello.extensions : ServerExtensions{}, out);
}

// A retry request has the layout of a ServerHello, with a fixed random in place of a fresh one.
// That value is how the receiver tells the two apart, so it is written from the constant and not
// taken from the payload.
void put_hello_retry_request(const HelloRetryRequest& hrr, Bytes& out, EncodingMode::Kind mode) {
  put_code(hrr.legacy_version, out);
  put_raw(kHelloRetryRequestRandom, out);
  encode_session_id(hrr.session_id, out);
  put_u16(encode_cipher_suite(hrr.cipher_suite), out);
  put_code(Compression::Null, out);
  // Both conditions matter: without the extension there is nothing to blank, and in the other
  // modes the real value has to be sent.
  if (mode == EncodingMode::Kind::HrrConfirmation && hrr.extensions.encrypted_client_hello) {
    // The ECH acceptance signal is computed over the request with its own
    // payload zeroed.
    auto zeroed = hrr.extensions;
    // The replacement is eight bytes, the size of the confirmation signal, so the length prefixes
    // around it match those of the real message. It is made in a copy, which leaves the caller's
    // request unchanged.
    zeroed.encrypted_client_hello = OpaqueBytes::owned(Bytes(8, 0));
    encode_hello_retry_request_extensions(zeroed, out);
    return;
  }
  encode_hello_retry_request_extensions(hrr.extensions, out);
}

void put_tls13_certificate(const Tls13CertificatePayload& payload, Bytes& out) {
  put_vec8(payload.context, out);
  encode_tls13_certificate_entries(payload.entries, out);
}

void put_compressed_certificate(const CompressedCertificateBody& body, Bytes& out) {
  encode_cert_compression_algorithm(body.algorithm, out);
  // The length before compression goes ahead of the compressed bytes, and both lengths are 24 bits
  // wide. It comes from the body as stored, since it cannot be told from the compressed bytes
  // without unpacking them.
  put_uint24(body.uncompressed_length, out);
  put_vec24(body.compressed.view(), out);
}

void put_tls12_certificate_request(const Tls12CertificateRequestPayload& request, Bytes& out) {
  encode_client_certificate_types(request.certificate_types, out);
  encode_signature_schemes(request.signature_schemes, out);
  encode_distinguished_names(request.authorities, out);
}

void put_tls13_certificate_request(const Tls13CertificateRequestPayload& request, Bytes& out) {
  put_vec8(request.context, out);
  encode_certificate_request_extensions(request.extensions, out);
}

// An absent ticket is written as an empty one.
ByteSpan ticket_bytes(const SharedTicket& ticket) {
  // Dereferencing happens only after the null check. The result is a view, so the ticket must stay
  // alive until the bytes have been written, as it does in both callers.
  return ticket ? ByteSpan(*ticket) : ByteSpan();
}

void put_tls12_new_session_ticket(const Tls12NewSessionTicketPayload& ticket, Bytes& out) {
  put_uint32(ticket.lifetime_hint, out);
  put_vec16(ticket_bytes(ticket.ticket), out);
}

void put_tls13_new_session_ticket(const Tls13NewSessionTicketPayload& ticket, Bytes& out) {
  put_uint32(ticket.lifetime, out);
  // The order of lifetime, age_add, nonce, ticket and extensions is the TLS 1.3 wire order. The
  // TLS 1.2 form above has just the lifetime hint and the ticket.
  put_uint32(ticket.age_add, out);
  put_vec8(ticket.nonce, out);
  put_vec16(ticket_bytes(ticket.ticket), out);
  encode_new_session_ticket_extensions(ticket.extensions, out);
}

// Writes the body alone; encode_handshake_message puts the type and length around it. The mode
// reaches just the retry request. A ClientHello is written in wire form whatever the mode, so the
// compressed inner form is obtained by calling encode_client_hello directly. The empty lambdas
// belong to messages without a body.
void put_body(const HandshakeMessagePayload& payload, Bytes& out, EncodingMode::Kind mode) {
  std::visit(
      Overloaded{
          [](const HelloRequestPayload&) {},
          [&](const ClientHelloPayload& p) { encode_client_hello(p, out, EncodingMode::wire()); },
          [&](const ServerHelloPayload& p) { put_server_hello(p, out); },
          [&](const HelloRetryRequest& p) { put_hello_retry_request(p, out, mode); },
          [&](const Tls12CertificateChain& p) { encode_tls12_certificate_chain(p.certs, out); },
          [&](const Tls13CertificatePayload& p) { put_tls13_certificate(p, out); },
          [&](const CompressedCertificateBody& p) { put_compressed_certificate(p, out); },
          [&](const ServerKeyExchangePayload& p) { encode_server_key_exchange(p, out); },
          [&](const Tls12CertificateRequestPayload& p) { put_tls12_certificate_request(p, out); },
          [&](const Tls13CertificateRequestPayload& p) { put_tls13_certificate_request(p, out); },
          [&](const CertificateVerifyPayload& p) {
            encode_digitally_signed(p.signed_content.scheme, p.signed_content.signature, out);
          },
          [](const ServerHelloDonePayload&) {},
          [](const EndOfEarlyDataPayload&) {},
          // Already prefixed by the key exchange that produced it.
          [&](const ClientKeyExchangePayload& p) { put_raw(p.bytes.view(), out); },
          [&](const Tls12NewSessionTicketPayload& p) { put_tls12_new_session_ticket(p, out); },
          [&](const Tls13NewSessionTicketPayload& p) { put_tls13_new_session_ticket(p, out); },
          [&](const EncryptedExtensionsPayload& p) { encode_server_extensions(p.extensions, out); },
          [&](const KeyUpdatePayload& p) { encode_key_update_request(p.request, out); },
          [&](const FinishedPayload& p) { put_raw(p.verify_data.view(), out); },
          [&](const CertificateStatusPayload& p) {
            // The status type is a constant because the payload holds nothing but an OCSP
            // response, whose length then takes three bytes.
            put_code(CertificateStatusType::OCSP, out);
            put_vec24(p.ocsp_response.view(), out);
          },
          [&](const MessageHashPayload& p) { put_raw(p.hash.view(), out); },
          [&](const UnknownHandshakePayload& p) { put_raw(p.bytes.view(), out); },
      },
      payload);
}

}  // namespace

// Several payload kinds can share a type: the TLS 1.2 and 1.3 certificate messages both give
// Certificate. The type alone therefore does not say which alternative a payload holds. An unknown
// payload reports the type stored in it, and a HelloRetryRequest keeps its own type here, to be
// mapped when it is encoded.
HandshakeType handshake_type_of(const HandshakeMessagePayload& payload) {
  return std::visit(
      Overloaded{
          [](const HelloRequestPayload&) { return HT::HelloRequest; },
          [](const ClientHelloPayload&) { return HT::ClientHello; },
          [](const ServerHelloPayload&) { return HT::ServerHello; },
          [](const HelloRetryRequest&) { return HT::HelloRetryRequest; },
          [](const Tls12CertificateChain&) { return HT::Certificate; },
          [](const Tls13CertificatePayload&) { return HT::Certificate; },
          [](const CompressedCertificateBody&) { return HT::CompressedCertificate; },
          [](const ServerKeyExchangePayload&) { return HT::ServerKeyExchange; },
          [](const Tls12CertificateRequestPayload&) { return HT::CertificateRequest; },
          [](const Tls13CertificateRequestPayload&) { return HT::CertificateRequest; },
          [](const CertificateVerifyPayload&) { return HT::CertificateVerify; },
          [](const ServerHelloDonePayload&) { return HT::ServerHelloDone; },
          [](const EndOfEarlyDataPayload&) { return HT::EndOfEarlyData; },
          [](const ClientKeyExchangePayload&) { return HT::ClientKeyExchange; },
          [](const Tls12NewSessionTicketPayload&) { return HT::NewSessionTicket; },
          [](const Tls13NewSessionTicketPayload&) { return HT::NewSessionTicket; },
          [](const EncryptedExtensionsPayload&) { return HT::EncryptedExtensions; },
          [](const KeyUpdatePayload&) { return HT::KeyUpdate; },
          [](const FinishedPayload&) { return HT::Finished; },
          [](const CertificateStatusPayload&) { return HT::CertificateStatus; },
          [](const MessageHashPayload&) { return HT::MessageHash; },
          [](const UnknownHandshakePayload& p) { return p.type; },
      },
      payload);
}

void encode_handshake_message(const HandshakeMessagePayload& payload, Bytes& out,
                              EncodingMode mode) {
  auto type = handshake_type_of(payload);
  // A HelloRetryRequest travels as a ServerHello (RFC 8446 section 4.1.4).
  if (type == HT::HelloRetryRequest) type = HT::ServerHello;
  put_code(type, out);
  // Three bytes are reserved now and filled in once the body is written, since its size is not
  // known earlier. For a ServerHelloDone the body is empty and the length stays 00 00 00.
  auto length = begin_length_prefix(out, 3);
  put_body(payload, out, mode.kind);
  finish_length_prefix(out, length);
}

void encode_client_hello(const ClientHelloPayload& payload, Bytes& out, EncodingMode mode) {
  // Affects two places: the session id and the extensions. A 32-byte session id takes 33 bytes in
  // wire form, with its length, but a single zero byte in the inner form. The other fields are
  // written the same way in each mode.
  const bool compressed_inner = mode.kind == EncodingMode::Kind::CompressedInner;
  put_code(payload.client_version, out);
  put_raw(payload.random, out);
  // The inner hello's session id is the outer one's; the server takes it
  // from there, so the inner encoding carries none.
  if (compressed_inner)
    put_u8(0, out);
  else
    encode_session_id(payload.session_id, out);
  // This prefix also counts bytes: three suites at two bytes each give 00 06.
  auto suites = begin_length_prefix(out, 2);
  for (auto suite : payload.cipher_suites)
    put_u16(encode_cipher_suite(suite), out);
  finish_length_prefix(out, suites);
  put_compressions(payload.compression_methods, out);

  // With no extensions to compress, even the inner form writes the full extension record, and no
  // ech_outer_extensions list is added for it.
  if (!compressed_inner || mode.compressed.empty()) {
    encode_client_extensions(payload.extensions, out);
    return;
  }
  // The listed extensions are those the inner hello shares with the outer
  // one: they are left out and named in ech_outer_extensions instead.
  auto inner = payload.extensions;
  // Removal works on the copy, so the payload keeps its full set and can still be encoded in
  // another mode.
  for (auto type : mode.compressed)
    remove_extension(inner, type);
  // The list is moved after the loop that reads it; doing it earlier would leave the loop nothing
  // to remove. The mode was passed by value, so the move empties this function's own copy. For a
  // list of KeyShare and SupportedVersions, both are gone from inner and named here.
  inner.ech_outer_extensions = std::move(mode.compressed);
  encode_client_extensions(inner, out);
}

}  // namespace tarnix::tls
