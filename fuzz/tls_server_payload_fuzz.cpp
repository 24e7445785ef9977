// Handshake messages as the client receives them: whatever the bytes, the
// decoder either fails with a decoding error or gives a message that keeps
// exactly the received bytes as its encoding, whose owned copy equals it, and
// that the encoder can write again. A ServerKeyExchange body is also read as
// the parameters of both key exchanges.
//
// Input: a version byte (bit 0 set: the message comes under TLS 1.3, else TLS
// 1.2, which selects the body forms), then the handshake message (type, u24
// length, body).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "support/fuzz_input.hpp"
#include "tls/codec/message.hpp"

using namespace tarnix;
using namespace tarnix::tls;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An owned copy must hold the same value and no longer refer to the input.
void check_owned(const OpaqueBytes& bytes) {
  OpaqueBytes copy = opaque_into_owned(bytes);
  if (copy.is_borrowed() || copy != bytes) std::abort();
}

void check_owned_forms(const HandshakeMessagePayload& payload) {
  std::visit(Overloaded{
                 [](const HelloRetryRequest& hrr) {
                   HelloRetryRequest owned = hello_retry_request_into_owned(hrr);
                   if (owned != hrr) std::abort();
                   const auto& ech = owned.extensions.encrypted_client_hello;
                   if (ech && ech->is_borrowed()) std::abort();
                 },
                 [](const Tls12CertificateChain& chain) {
                   CertificateChain owned = certificate_chain_into_owned(chain.certs);
                   if (owned != chain.certs) std::abort();
                   for (const auto& cert : owned)
                     if (cert.is_borrowed()) std::abort();
                 },
                 [](const Tls13CertificatePayload& certificate) {
                   Tls13CertificatePayload owned =
                       tls13_certificate_payload_into_owned(certificate);
                   if (owned != certificate) std::abort();
                   for (const auto& entry : owned.entries) {
                     if (entry.cert.is_borrowed()) std::abort();
                     if (entry.status_request && entry.status_request->ocsp_response.is_borrowed())
                       std::abort();
                   }
                 },
                 [](const EncryptedExtensionsPayload& ee) {
                   const auto& ext = ee.extensions;
                   if (ext.quic_transport_parameters) check_owned(*ext.quic_transport_parameters);
                   if (ext.quic_transport_parameters_draft)
                     check_owned(*ext.quic_transport_parameters_draft);
                 },
                 [](const ServerKeyExchangePayload& kx) {
                   if (const auto* raw = std::get_if<OpaqueBytes>(&kx.body)) {
                     check_owned(*raw);
                     for (auto algorithm : {KeyExchangeAlgorithm::ECDHE, KeyExchangeAlgorithm::DHE})
                       (void)decode_server_kx_params(algorithm, raw->view());
                   }
                 },
                 [](const ClientKeyExchangePayload& cke) { check_owned(cke.bytes); },
                 [](const FinishedPayload& finished) { check_owned(finished.verify_data); },
                 [](const CertificateStatusPayload& status) { check_owned(status.ocsp_response); },
                 [](const CompressedCertificateBody& body) { check_owned(body.compressed); },
                 [](const UnknownHandshakePayload& unknown) { check_owned(unknown.bytes); },
                 [](const auto&) {},
             },
             payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto version = (in.u8() & 1) ? ProtocolVersion::TLSv1_3 : ProtocolVersion::TLSv1_2;
  const base::ByteSpan payload = in.rest();

  auto decoded = decode_tls_message(ContentType::Handshake, version, payload);
  if (!decoded) return 0;
  const auto* message = std::get_if<HandshakeMessage>(&*decoded);
  if (!message) std::abort();
  // The transcript hashes the message exactly as received.
  const auto encoded = message->encoded.view();
  if (encoded.data() != payload.data() || encoded.size() != payload.size()) std::abort();

  check_owned_forms(message->payload);

  base::Bytes again;
  encode_handshake_message(message->payload, again);
  return 0;
}
