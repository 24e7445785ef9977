// What follows a ServerHello that chose TLS 1.2: the downgrade sentinel, the
// echoed middlebox session id, the extended-master-secret requirement, and
// the choice between resuming the offered session and a full handshake.
#include <algorithm>
#include <array>
#include <utility>

#include "crypto/secret.hpp"
#include "tls/handshake/tls12_states.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

// RFC 8446 4.1.3: the end of a TLS 1.2 server's random when it would have
// spoken TLS 1.3.
constexpr std::array<std::uint8_t, 8> kDowngradeToTls12 = {0x44, 0x4F, 0x57, 0x4E,
                                                           0x47, 0x52, 0x44, 0x01};

bool carries_downgrade_sentinel(const Random& random) {
  return std::equal(kDowngradeToTls12.begin(), kDowngradeToTls12.end(), random.end() - 8);
}

void log_master_secret(const TlsClientConfig& config, const Random& client_random,
                       ByteSpan master_secret) {
  if (config.key_log) config.key_log->log("CLIENT_RANDOM", client_random, master_secret);
}

// The server took up the offered session: its keys come from the stored
// master secret and the new randoms, and the server's Finished comes next
// (after a new ticket when it acknowledged session_ticket).
HandshakeState::Next resume(Tls12ServerHelloInput& input, Tls12SessionValue session, bool using_ems,
                            bool must_issue_new_ticket, HandshakeContext& cx,
                            ClientConnectionData& conn) {
  const auto& hello = input.server_hello;
  const auto& suite = input.suite;
  if (session.suite->common.suite != suite.common.suite)
    return std::unexpected(
        TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithVariedCipherSuite));
  if (session.extended_master_secret != using_ems)
    return std::unexpected(
        TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithVariedEms));

  const TlsClientConfig& config = *input.setup.config;
  log_master_secret(config, input.setup.random, session.master_secret.view());
  Tls12Secrets secrets = Tls12Secrets::from_master_secret(suite, session.master_secret.view(),
                                                          input.setup.random, hello.random);
  secrets.install_keys(cx.common.record_layer);

  conn.peer_certificates = session.server_cert_chain;
  conn.handshake_kind = HandshakeKind::Resumed;

  SharedCertificateChain chain = session.server_cert_chain;
  Tls12FinishingData data{
      .config = std::move(input.setup.config),
      .secrets = std::move(secrets),
      .resuming = std::move(session),
      .session_id = hello.session_id,
      .server_name = std::move(input.setup.server_name),
      .using_ems = using_ems,
      .transcript = std::move(input.transcript),
      .resumed = true,
      .peer_certificates = std::move(chain),
      .cert_verified = ServerCertVerified{},
      .sig_verified = HandshakeSignatureValid{},
  };
  if (must_issue_new_ticket) return std::make_unique<Tls12AwaitNewTicket>(std::move(data));
  return std::make_unique<Tls12AwaitChangeCipherSpec>(std::move(data), std::nullopt);
}

}  // namespace

HandshakeState::Next continue_tls12_handshake(Tls12ServerHelloInput input, HandshakeContext& cx) {
  auto& common = cx.common;
  ClientConnectionData no_data;
  auto& conn = connection_data(cx, no_data);
  const auto& hello = input.server_hello;
  const auto& ext = *hello.extensions;
  const TlsClientConfig& config = *input.setup.config;

  // A TLS 1.3 ticket offered beside TLS 1.2 is of no use now.
  std::optional<Tls12SessionValue> offered;
  if (input.setup.resuming)
    if (auto* session = std::get_if<Tls12SessionValue>(&input.setup.resuming->session))
      offered = std::move(*session);
  const bool offered_any_session = input.setup.resuming.has_value();
  input.setup.resuming.reset();

  if (input.tls13_offered && carries_downgrade_sentinel(hello.random))
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::IllegalParameter,
        TlsError::peer_misbehaved(PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported)));

  // The random session id of a TLS 1.3 hello means nothing to a TLS 1.2
  // server; one that echoes it is broken or lying about resumption.
  const SessionId& sent_id = input.setup.session_id;
  if (!offered_any_session && !sent_id.empty() &&
      crypto::equal_secret(sent_id.view(), hello.session_id.view()))
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::IllegalParameter,
        TlsError::peer_misbehaved(PeerMisbehaved::ServerEchoedCompatibilitySessionId)));

  const bool using_ems = ext.extended_master_secret;
  if (!using_ems && config.require_extended_master_secret)
    return std::unexpected(
        send_fatal_alert(common, AlertDescription::HandshakeFailure,
                         TlsError::peer_incompatible(
                             PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired)));

  if (offered && offered->session_id == hello.session_id)
    return resume(input, std::move(*offered), using_ems, ext.session_ticket, cx, conn);

  conn.handshake_kind = HandshakeKind::Full;
  return std::make_unique<Tls12AwaitCertificate>(Tls12HandshakeContext{
      .config = std::move(input.setup.config),
      .resuming = std::move(offered),
      .session_id = hello.session_id,
      .server_name = std::move(input.setup.server_name),
      .client_random = input.setup.random,
      .server_random = hello.random,
      .using_ems = using_ems,
      .transcript = std::move(input.transcript),
      .suite = &input.suite,
      .may_send_cert_status = ext.status_request,
      .must_issue_new_ticket = ext.session_ticket,
  });
}

}  // namespace tarnix::tls
