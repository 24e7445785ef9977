// A TLS 1.3 ServerHello: its key share completes our key exchange (or the
// classical half of a hybrid one), an accepted PSK keeps the resumed early
// secret, and the handshake traffic keys are derived and installed before
// the encrypted part of the handshake begins.
#include <utility>
#include <variant>

#include "tls/client/config.hpp"
#include "tls/client/connection_data.hpp"
#include "tls/client/provider_lookup.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/handshake/ech.hpp"
#include "tls/handshake/server_hello.hpp"
#include "tls/handshake/tls13_states.hpp"

namespace tarnix::tls {
namespace {

using E = ExtensionType;

TlsError fatal(TlsCommonState& common, AlertDescription alert, PeerMisbehaved reason) {
  return send_fatal_alert(common, alert, TlsError::peer_misbehaved(reason));
}

// How the server's share is met: with our whole share, or with the classical
// component of our hybrid share.
enum class KxUse : bool { Whole, HybridComponent };

std::expected<KxUse, TlsError> choose_key_exchange(const ActiveKeyExchange& ours,
                                                   NamedGroup server_group,
                                                   const TlsCryptoProvider& provider,
                                                   TlsCommonState& common,
                                                   ClientConnectionData& data) {
  if (ours.group() == server_group) return KxUse::Whole;
  const auto component = ours.hybrid_component();
  const KeyExchangeGroup* group =
      component && component->first == server_group
          ? find_kx_group(provider.kx_groups, server_group, ProtocolVersion::TLSv1_3)
          : nullptr;
  if (!group)
    return std::unexpected(
        fatal(common, AlertDescription::IllegalParameter, PeerMisbehaved::WrongGroupForKeyShare));
  data.kx_group_started = group->name();
  return KxUse::HybridComponent;
}

// The offered session when the server accepted its PSK, after the checks
// that tie the session to the negotiated suite; none for a full handshake.
std::expected<std::optional<Tls13SessionValue>, TlsError> accepted_session(
    Tls13ServerHelloInput& input, TlsCommonState& common, ClientConnectionData& data) {
  const auto selected = input.server_hello.extensions->pre_shared_key;
  if (!selected || !input.early_key_schedule) return std::nullopt;

  const Tls13SessionValue* session = input.setup.resuming ? input.setup.resuming->tls13() : nullptr;
  if (!session)
    return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedPsk));
  if (session->suite->common.hash->algorithm() != input.suite.common.hash->algorithm())
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::ResumptionOfferedWithIncompatibleCipherSuite));
  if (data.early_data.is_enabled() && session->suite->common.suite != input.suite.common.suite)
    return std::unexpected(fatal(common, AlertDescription::IllegalParameter,
                                 PeerMisbehaved::EarlyDataOfferedWithVariedCipherSuite));
  if (*selected != 0)
    return std::unexpected(
        fatal(common, AlertDescription::IllegalParameter, PeerMisbehaved::SelectedInvalidPsk));
  return std::move(std::get<Tls13SessionValue>(input.setup.resuming->session));
}

// Completes the exchange and feeds the shared secret to the schedule; the
// secret is wiped when this returns. A failed completion is the peer's
// fault (a share of the wrong size, say) and keeps its own error.
std::expected<KeyScheduleHandshake, TlsError> enter_handshake_schedule(
    KeyScheduleEarly early, std::unique_ptr<ActiveKeyExchange> ours, KxUse use, ByteSpan server_key,
    TlsCommonState& common) {
  auto shared = use == KxUse::Whole ? std::move(*ours).complete(server_key)
                                    : std::move(*ours).complete_hybrid_component(server_key);
  if (!shared)
    return std::unexpected(
        send_fatal_alert(common, AlertDescription::IllegalParameter, std::move(shared.error())));
  return std::move(early).into_handshake(shared->secret_bytes());
}

// Whether the server took the inner hello. Accepted: the handshake goes on
// with the inner transcript, random and extension list. Otherwise it goes on
// with the outer hello's, against the server that answers for the public
// name, only to fetch retry configurations and fail after our Finished.
void settle_ech(EchClientState ech, Tls13ServerHelloInput& input, ClientConnectionData& data) {
  const std::string outer_name = ech.outer_name;
  std::optional<EchAcceptance> accepted;
  if (data.ech_status == EchStatus::Offered)
    accepted = confirm_ech_acceptance(std::move(ech), input.suite, input.server_hello_message);
  if (!accepted) {
    data.ech_status = EchStatus::Rejected;
    // The public name was checked to be a DNS name when the configuration
    // was decoded.
    if (auto name = ServerName::parse(outer_name)) input.setup.server_name = std::move(*name);
    return;
  }
  transcript_hash_add_bytes(accepted->transcript, input.server_hello_message);
  input.transcript = std::move(accepted->transcript);
  input.setup.random = accepted->inner_random;
  input.setup.offered.sent_extensions = std::move(accepted->sent_extensions);
  data.ech_status = EchStatus::Accepted;
}

}  // namespace

HandshakeState::Next handle_server_hello(Tls13ServerHelloInput input, HandshakeContext& cx) {
  auto& common = cx.common;
  auto& data = *cx.data;
  const auto& config = *input.setup.config;
  const auto& ext = *input.server_hello.extensions;

  // Everything else belongs in EncryptedExtensions, where it is protected.
  if (server_extensions_contain_any(
          ext,
          {E::ECPointFormats, E::ServerName, E::SessionTicket, E::RenegotiationInfo,
           E::ALProtocolNegotiation, E::ClientCertificateType, E::ServerCertificateType,
           E::ExtendedMasterSecret, E::StatusRequest, E::TransportParameters,
           E::TransportParametersDraft, E::EarlyData, E::TicketRequest, E::EncryptedClientHello}))
    return std::unexpected(fatal(common, AlertDescription::UnsupportedExtension,
                                 PeerMisbehaved::UnexpectedCleartextExtension));
  if (!ext.key_share)
    return std::unexpected(
        fatal(common, AlertDescription::MissingExtension, PeerMisbehaved::MissingKeyShare));
  const KeyShareItem& server_share = *ext.key_share;
  if (!input.offered_key_share)
    return std::unexpected(
        fatal(common, AlertDescription::IllegalParameter, PeerMisbehaved::WrongGroupForKeyShare));

  auto kx_use = choose_key_exchange(*input.offered_key_share, server_share.group,
                                    *config.crypto_provider, common, data);
  if (!kx_use) return std::unexpected(std::move(kx_use.error()));

  auto session = accepted_session(input, common, data);
  if (!session) return std::unexpected(std::move(session.error()));
  std::optional<KeyScheduleEarly> early;
  if (*session && (*session)->suite == &input.suite) {
    early = std::move(input.early_key_schedule);
  } else if (*session) {
    // A ticket resumes under another suite of the same hash: the early
    // secret is the same, but the record keys must come from the
    // negotiated suite's AEAD.
    early = KeyScheduleEarly::with_psk(input.suite, (*session)->psk.view());
    input.early_key_schedule.reset();
  } else {
    data.early_data.phase = EarlyDataPhase::Rejected;
    data.early_traffic = false;
    input.setup.resuming.reset();
    input.early_key_schedule.reset();
    early = KeyScheduleEarly::without_psk(input.suite);
  }

  auto schedule = enter_handshake_schedule(std::move(*early), std::move(input.offered_key_share),
                                           *kx_use, server_share.key_exchange, common);
  if (!schedule) return std::unexpected(std::move(schedule.error()));

  config.session_store->store_kx_hint(input.setup.server_name, server_share.group);
  if (auto ech = std::exchange(input.setup.ech, std::nullopt))
    settle_ech(std::move(*ech), input, data);

  if (auto aligned = check_handshake_aligned(common); !aligned)
    return std::unexpected(std::move(aligned.error()));
  auto secrets =
      schedule->derive_handshake_secrets(input.transcript.current_hash().view(), *config.key_log,
                                         input.setup.random, common, data.early_data.is_enabled());
  // Over QUIC the transport makes its handshake packet keys from them.
  if (common.is_quic())
    common.quic_handshake_secrets = QuicEpochSecrets{
        .suite = &input.suite,
        .client = std::move(secrets.client),
        .server = std::move(secrets.server),
    };

  emit_fake_ccs(input.setup.sent_fake_ccs, common);

  return std::make_unique<ExpectEncryptedExtensions>(ExpectEncryptedExtensionsData{
      .context =
          Tls13HandshakeContext{
              .config = input.setup.config,
              .server_name = std::move(input.setup.server_name),
              .client_random = input.setup.random,
              .server_random = input.server_hello.random,
              .suite = &input.suite,
              .transcript = std::move(input.transcript),
              .key_schedule = std::move(*schedule),
          },
      .resuming_session = std::move(*session),
      .hello = std::move(input.setup.offered),
  });
}

}  // namespace tarnix::tls
