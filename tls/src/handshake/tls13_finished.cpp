// The server's Finished, and the client's answer to it: the end of early
// data, the client's own flight (its certificate when asked for one, and its
// Finished), then the application keys.
#include <variant>

#include "crypto/secret.hpp"
#include "tls/client/cert_compression.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

// Adds the client's authentication messages to the flight. A signing failure
// is returned as the signer gave it, without an alert.
std::expected<void, TlsError> add_client_auth(HandshakeFlight& flight, ClientAuthPlan plan,
                                              EchStatus ech_status, const TlsClientConfig& config) {
  auto empty_certificate = [&](std::optional<Bytes> context) {
    Tls13CertificatePayload certificate;
    certificate.context = context.value_or(Bytes{});
    add_message_to_transcript(flight, certificate);
  };

  if (auto* empty = std::get_if<ClientAuthPlan::EmptyCertificate>(&plan.value)) {
    empty_certificate(std::move(empty->context));
    return {};
  }
  auto* auth = std::get_if<ClientAuthPlan::Certificate>(&plan.value);
  if (!auth) return {};
  // After a rejected ECH offer the handshake only exists to fail cleanly:
  // the certificate must not be shown to a server we did not mean to reach.
  if (ech_status == EchStatus::Rejected) {
    empty_certificate(std::move(auth->context));
    return {};
  }

  const CertificateChain& chain = auth->certified_key->cert;
  if (auth->compressor) {
    compressed_certificate_for(flight, chain, auth->context, *auth->compressor,
                               config.compression_cache.get());
  } else {
    Tls13CertificatePayload certificate = tls13_certificate_payload_from_chain(chain);
    certificate.context = auth->context.value_or(Bytes{});
    add_message_to_transcript(flight, certificate);
  }

  const auto content = tls13_certificate_verify_message(kClientCertificateVerifyContext,
                                                        flight.transcript.current_hash());
  auto signature = auth->signer->sign(content.view());
  if (!signature) return std::unexpected(std::move(signature.error()));
  add_message_to_transcript(flight, CertificateVerifyPayload{DigitallySigned{
                                        auth->signer->scheme(), std::move(*signature)}});
  return {};
}

}  // namespace

HandshakeState::Next ExpectFinished::handle_message(Box, HandshakeContext& cx, TlsMessage message) {
  auto& common = cx.common;
  ClientConnectionData no_data;
  auto& conn = connection_data(cx, no_data);
  auto& context = data.context;
  const TlsClientConfig& config = *context.config;

  const auto* finished = handshake_payload<FinishedPayload>(message);
  if (!finished) return std::unexpected(unexpected_handshake(message, {HandshakeType::Finished}));

  {
    const HmacTag expected =
        context.key_schedule.server_finished_verify_data(context.transcript.current_hash().view());
    // A length difference counts as a mismatch like any other.
    if (!crypto::equal_secret(expected.view(), finished->verify_data.view()))
      return std::unexpected(
          send_fatal_alert(common, AlertDescription::DecryptError, TlsError::decrypt_error()));
  }
  transcript_hash_add(context.transcript, message.body);
  const HashOutput server_finished_hash = context.transcript.current_hash();

  if (conn.early_traffic) {
    if (!common.is_quic()) {
      auto end_of_early_data = built_handshake_message(EndOfEarlyDataPayload{});
      transcript_hash_add(context.transcript, end_of_early_data.body);
      tls_send_message(common, std::move(end_of_early_data), true);
    }
    conn.early_traffic = false;
    if (conn.early_data.phase == EarlyDataPhase::Accepted)
      conn.early_data.phase = EarlyDataPhase::AcceptedFinished;
    context.key_schedule.set_handshake_encrypter(common);
  }

  HandshakeFlight flight{{}, context.transcript};
  if (auto auth = add_client_auth(flight, std::move(data.client_auth), conn.ech_status, config);
      !auth)
    return std::unexpected(std::move(auth.error()));

  const HmacTag client_verify_data =
      context.key_schedule.client_finished_verify_data(context.transcript.current_hash().view());
  static const NoKeyLog kNoKeyLog;
  const KeyLog& key_log = config.key_log ? *config.key_log : kNoKeyLog;
  KeyScheduleTraffic traffic =
      std::move(context.key_schedule)
          .into_traffic(server_finished_hash.view(), key_log, context.client_random);

  const auto verify_view = client_verify_data.view();
  add_message_to_transcript(
      flight, FinishedPayload{OpaqueBytes::owned(Bytes(verify_view.begin(), verify_view.end()))});
  send_flight(common, std::move(flight), true);

  if (config.session_store) config.session_store->forget_tls12_session(context.server_name);

  if (auto aligned = check_handshake_aligned(common); !aligned)
    return std::unexpected(std::move(aligned.error()));

  traffic.set_application_decrypter(common);
  traffic.set_application_encrypter(common);
  // A rejected ECH offer ends here, after our Finished: the ech_required
  // alert goes out under the application key, but the connection is never
  // opened for application data. Opening it first would let plaintext that
  // waits for the handshake (or refused early data sent again) go out to the
  // server that answered for the public name.
  if (conn.ech_status == EchStatus::Rejected)
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::EncryptedClientHelloRequired,
        TlsError::peer_incompatible(PeerIncompatible::server_rejected_encrypted_client_hello(
            std::move(data.ech_retry_configs)))));
  if (common.is_quic())
    common.quic_application_secrets = QuicEpochSecrets{
        .suite = context.suite,
        .client = traffic.client_application_traffic_secret(),
        .server = traffic.server_application_traffic_secret(),
    };
  traffic.derive_resumption_master_secret(context.transcript.current_hash().view());

  common.may_send_application_data = true;
  common.app_data_receivable = true;

  Tls13TrafficData traffic_data{
      .config = context.config,
      .session_store = config.session_store,
      .server_name = std::move(context.server_name),
      .suite = context.suite,
      .key_schedule = std::move(traffic),
      .peer_certificates = std::move(data.peer_certificates),
      .client_random = context.client_random,
      .cert_verified = data.cert_verified,
      .sig_verified = data.sig_verified,
      .finished_verified = FinishedMessageVerified{},
  };
  if (common.is_quic()) return std::make_unique<Tls13QuicTraffic>(std::move(traffic_data));
  return std::make_unique<Tls13Traffic>(std::move(traffic_data));
}

}  // namespace tarnix::tls
