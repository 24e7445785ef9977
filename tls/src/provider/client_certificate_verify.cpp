/*
 * Signs the client's TLS 1.3 CertificateVerify and adds it to the handshake flight.
 */
#include <utility>

#include "tls/codec/handshake_payload.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls/provider/signing_key.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {

std::expected<void, TlsError> emit_tls13_certificate_verify(HandshakeFlight& flight,
                                                            const Signer& signer) {
  // The hash has to be taken before the message is added below, because the signature covers the
  // transcript up to, but not including, CertificateVerify itself.
  const auto content = tls13_certificate_verify_message(kClientCertificateVerifyContext,
                                                        flight.transcript.current_hash());
  auto signature = signer.sign(content.view());
  // A failed signature returns before the flight is touched.
  if (!signature) return std::unexpected(std::move(signature.error()));
  add_message_to_transcript(flight, HandshakeMessagePayload(CertificateVerifyPayload{
                                        DigitallySigned{signer.scheme(), std::move(*signature)}}));
  return {};
}

}  // namespace tarnix::tls
