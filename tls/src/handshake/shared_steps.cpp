/*
 * Gathers the steps that several handshake states have in common: sending the compatibility
 * ChangeCipherSpec, naming unexpected messages, and checking record alignment, ALPN, certificate
 * types and the server's chain. The functions keep no state of their own; they read and update the
 * common connection state they are given. Failures come back as values, and where a function sends
 * an alert it does so before returning, so the caller only passes the error on.
 */
#include <algorithm>

#include "tls/client/config.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/provider/handshake_signatures.hpp"

namespace tarnix::tls {

// The caller owns the flag, which makes repeated calls harmless: the first sends the message and
// later ones do nothing. QUIC has no use for it and leaves the flag unset. The message goes out
// unprotected.
void emit_fake_ccs(bool& sent_fake_ccs, TlsCommonState& common) {
  if (common.is_quic() || sent_fake_ccs) return;
  sent_fake_ccs = true;
  tls_send_message(common, TlsMessage{ProtocolVersion::TLSv1_2, ChangeCipherSpecPayload{}}, false);
}

TlsError inappropriate_message(const MessageBody& received, std::vector<ContentType> expected) {
  return TlsError::inappropriate_message(std::move(expected), content_type_of(received));
}

// A handshake message of the wrong type is reported by its handshake type. Anything else, such as
// an alert or application data, is reported by content type. Neither case sends an alert.
TlsError inappropriate_handshake_message(const MessageBody& received,
                                         std::vector<ContentType> expected_content,
                                         std::vector<HandshakeType> expected_handshake) {
  if (const auto* handshake = std::get_if<HandshakeMessage>(&received))
    return TlsError::inappropriate_handshake_message(std::move(expected_handshake),
                                                     handshake_type_of(handshake->payload));
  return inappropriate_message(received, std::move(expected_content));
}

// Handshake bytes must not straddle a change of keys, so a partly received message at such a point
// is fatal.
std::expected<void, TlsError> check_handshake_aligned(TlsCommonState& common) {
  if (common.handshake_aligned) return {};
  return std::unexpected(
      send_fatal_alert(common, AlertDescription::UnexpectedMessage,
                       TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
}

std::expected<void, TlsError> check_alpn_selection(TlsCommonState& common,
                                                   const std::vector<Bytes>& offered,
                                                   const std::optional<Bytes>& selected,
                                                   bool check_offered) {
  common.alpn_protocol = selected;
  // A missing selection passes here, since a server may ignore ALPN.
  if (check_offered && selected && std::ranges::find(offered, *selected) == offered.end())
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::IllegalParameter,
        TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedApplicationProtocol)));
  // QUIC is stricter: if protocols were offered, one must be chosen. An empty offer needs no
  // answer.
  if (common.is_quic() && !selected && !offered.empty())
    return std::unexpected(send_fatal_alert(common, AlertDescription::NoApplicationProtocol,
                                            TlsError::no_application_protocol()));
  return {};
}

// An empty result means the ordinary certificate type applies, whatever the server answered. If
// the verifier needs raw public keys, a missing answer fails just like a different one.
std::expected<std::optional<CertificateType>, TlsError> check_server_certificate_type(
    TlsCommonState& common, bool verifier_requires_raw_public_keys,
    std::optional<CertificateType> server_answer) {
  if (!verifier_requires_raw_public_keys) return std::nullopt;
  if (server_answer == CertificateType::RawPublicKey) return CertificateType::RawPublicKey;
  return std::unexpected(send_fatal_alert(
      common, AlertDescription::HandshakeFailure,
      TlsError::peer_incompatible(PeerIncompatible::Kind::IncorrectCertificateTypeExtension)));
}

TlsError fail_missing_quic_transport_parameters(TlsCommonState& common) {
  return send_fatal_alert(
      common, AlertDescription::MissingExtension,
      TlsError::peer_misbehaved(PeerMisbehaved::MissingQuicTransportParameters));
}

std::expected<void, TlsError> verify_server_chain(TlsCommonState& common,
                                                  const TlsClientConfig& config,
                                                  const ServerName& name,
                                                  const ServerCertificateInfo& server_cert) {
  const auto& chain = server_cert.chain;
  if (chain.empty()) return std::unexpected(TlsError::no_certificates_presented());
  std::optional<std::uint64_t> now;
  if (config.time_provider) now = config.time_provider->current_time();
  // Both a missing time provider and one that yields no time end here, because validity periods
  // cannot be judged without a clock.
  if (!now) return std::unexpected(TlsError::failed_to_get_current_time());
  // The first certificate is the server's own and the rest are intermediates. The empty-chain test
  // above is what allows front() and subspan(1).
  if (auto checked = config.server_cert_verifier->verify_server_cert(
          chain.front().view(), std::span<const OpaqueBytes>(chain).subspan(1), name,
          server_cert.ocsp_response, *now);
      !checked)
    return std::unexpected(send_cert_verify_error_alert(common, std::move(checked.error())));
  return {};
}

}  // namespace tarnix::tls
