// EncryptedExtensions: the server's answers to what the ClientHello offered,
// checked before the handshake continues on the resumed path (straight to
// Finished) or the full one (certificates first).

#include "tls/handshake/server_hello.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

using E = ExtensionType;

// Extensions that belong in the ServerHello or in TLS 1.2 only.
bool has_disallowed(const ServerExtensions& extensions) {
  // A separate test from the one for unsolicited extensions: the ClientHello may well have offered
  // these, for instance key_share, but EncryptedExtensions is the wrong place to answer them.
  return server_extensions_contain_any(
      extensions, {E::KeyShare, E::PreSharedKey, E::SupportedVersions, E::ECPointFormats,
                   E::SessionTicket, E::RenegotiationInfo, E::ExtendedMasterSecret});
}

// Sends the alert and returns the error for the caller to wrap, so the two cannot drift apart.
TlsError unsupported_extension(TlsCommonState& common, PeerMisbehaved reason) {
  return send_fatal_alert(common, AlertDescription::UnsupportedExtension,
                          TlsError::peer_misbehaved(reason));
}

}  // namespace

HandshakeState::Next ExpectEncryptedExtensions::handle_message(Box, HandshakeContext& cx,
                                                               TlsMessage message) {
  auto& common = cx.common;
  ClientConnectionData no_data;
  auto& conn = connection_data(cx, no_data);

  const auto* payload = handshake_payload<EncryptedExtensionsPayload>(message);
  if (!payload)
    return std::unexpected(unexpected_handshake(message, {HandshakeType::EncryptedExtensions}));
  auto& context = data.context;
  // Added before the contents are checked, and needed on both paths, since the later signature and
  // Finished checks cover this message.
  transcript_hash_add(context.transcript, message.body);
  const ServerExtensions& ext = payload->extensions;
  const TlsClientConfig& config = *context.config;

  // Compares the answers with the extensions the ClientHello really sent, so what follows deals
  // only with solicited ones.
  if (server_sent_unsolicited_extensions(data.hello.sent_extensions, ext, {}))
    return std::unexpected(
        unsupported_extension(common, PeerMisbehaved::UnsolicitedEncryptedExtension));
  if (has_disallowed(ext))
    return std::unexpected(
        unsupported_extension(common, PeerMisbehaved::DisallowedEncryptedExtension));

  if (auto alpn =
          check_alpn_selection(common, config.alpn_list, ext.application_layer_protocol_negotiation,
                               config.verify_selected_alpn);
      !alpn)
    return std::unexpected(std::move(alpn.error()));

  // A client that has nothing but raw public keys cannot fall back to X.509. An absent
  // client_certificate_type also compares unequal, so silence from the server fails like a wrong
  // choice.
  const bool raw_key_client =
      config.client_cert_resolver && config.client_cert_resolver->only_raw_public_keys();
  if (raw_key_client && ext.client_certificate_type != CertificateType::RawPublicKey)
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::HandshakeFailure,
        TlsError::peer_incompatible(PeerIncompatible::Kind::IncorrectCertificateTypeExtension)));

  const bool verifier_wants_raw_keys =
      config.server_cert_verifier && config.server_cert_verifier->requires_raw_public_keys();
  if (auto type = check_server_certificate_type(common, verifier_wants_raw_keys,
                                                ext.server_certificate_type);
      !type)
    return std::unexpected(std::move(type.error()));

  std::optional<EchConfigList> ech_retry_configs;
  if (ext.encrypted_client_hello) {
    // Retry configurations make sense only after a rejected ECH offer. With no offer, or an
    // accepted one, they are an error; in the Grease and Offered states they are ignored and the
    // handshake goes on.
    switch (conn.ech_status) {
      case EchStatus::NotOffered:
      case EchStatus::Accepted:
        return std::unexpected(
            unsupported_extension(common, PeerMisbehaved::UnsolicitedEchExtension));
      case EchStatus::Rejected:
        ech_retry_configs = *ext.encrypted_client_hello;
        break;
      case EchStatus::Grease:
      case EchStatus::Offered:
        break;
    }
  }

  // Over QUIC the server's transport parameters go to the transport (and
  // later with each ticket); the final code point wins over the draft one.
  if (common.is_quic()) {
    const auto& params = ext.quic_transport_parameters ? ext.quic_transport_parameters
                                                       : ext.quic_transport_parameters_draft;
    // The parameters are mandatory over QUIC, so having neither code point ends the handshake.
    if (!params) return std::unexpected(fail_missing_quic_transport_parameters(common));
    const auto bytes = params->view();
    common.quic_peer_transport_parameters = Bytes(bytes.begin(), bytes.end());
  }

  if (data.resuming_session) {
    // Early data was sent under its own keys. If the server does not acknowledge it, the phase
    // becomes Rejected and the encrypter moves to the handshake keys now, as the client's next
    // messages must not go out under the early ones.
    if (conn.early_traffic) {
      if (ext.early_data) {
        // Only a Ready phase advances to Accepted; any other phase is left as it is.
        if (conn.early_data.phase == EarlyDataPhase::Ready)
          conn.early_data.phase = EarlyDataPhase::Accepted;
      } else {
        conn.early_data.phase = EarlyDataPhase::Rejected;
        conn.early_traffic = false;
        context.key_schedule.set_handshake_encrypter(common);
      }
    }
    // The stored chain was verified when the ticket's connection ran.
    SharedCertificateChain chain = data.resuming_session->server_cert_chain;
    conn.handshake_kind = HandshakeKind::Resumed;
    conn.peer_certificates = chain;
    // A resumed handshake has no certificate messages, so the client plan is NoAuth and the
    // verified markers are filled in without a new check.
    return std::make_unique<ExpectFinished>(ExpectFinishedData{
        .context = std::move(context),
        .client_auth = ClientAuthPlan{ClientAuthPlan::NoAuth{}},
        .cert_verified = ServerCertVerified{},
        .sig_verified = HandshakeSignatureValid{},
        .ech_retry_configs = std::move(ech_retry_configs),
        .peer_certificates = std::move(chain),
    });
  }

  // Early data depends on a resumed session's key, so an acknowledgement on the full path
  // contradicts the server's own choice.
  if (ext.early_data)
    return std::unexpected(
        TlsError::peer_misbehaved(PeerMisbehaved::EarlyDataExtensionWithoutResumption));

  conn.handshake_kind = HandshakeKind::Full;
  Tls13CertFlightData next{std::move(context), std::move(ech_retry_configs)};
  // The compressed form is accepted only if the ClientHello offered it; otherwise the state chosen
  // below treats it as unexpected.
  if (data.hello.offered_cert_compression)
    return std::make_unique<ExpectAnyCertificateOrCertRequest>(std::move(next));
  return std::make_unique<ExpectCertificateOrCertRequest>(std::move(next));
}

}  // namespace tarnix::tls
