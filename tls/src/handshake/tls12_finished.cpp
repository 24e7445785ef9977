// The end of a TLS 1.2 handshake: the server's NewSessionTicket when it
// promised one, its ChangeCipherSpec and Finished, the session kept for
// resuming, and on a resumption the client's own ChangeCipherSpec and
// Finished.
#include <algorithm>
#include <utility>

#include "crypto/secret.hpp"
#include "tls/handshake/tls12_states.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

// Runs the client's last steps of a TLS 1.2 handshake as states that each consume one message and
// return the state for the next. The path goes from the ticket, skipped when none was promised,
// through ChangeCipherSpec to Finished, and one data object holding the transcript and secrets is
// moved along it. Once the server's Finished has been checked the session is stored, a resuming
// client sends its own closing messages, and a Tls12Traffic takes over the config and secrets.
// Storing reads both, so it has to come before that hand-over.
bool has_bytes(const SharedTicket& ticket) {
  return ticket && !ticket->empty();
}

// Kept when the server gave us something to resume with: a session id, or a
// ticket (a resumption without a new ticket keeps the one it resumed with).
// Without the current time nothing is kept.
void store_session(const Tls12FinishingData& data,
                   const std::optional<Tls12NewSessionTicketPayload>& new_ticket) {
  const TlsClientConfig& config = *data.config;
  if (!config.session_store) return;
  SharedTicket ticket;
  std::uint32_t lifetime = 0;
  // Without a ticket message the lifetime stays 0; a hint above kTls12MaxTicketLifetime is cut
  // down to it.
  if (new_ticket) {
    ticket = new_ticket->ticket;
    lifetime = std::min(new_ticket->lifetime_hint, kTls12MaxTicketLifetime);
  }
  // An empty new ticket counts as none, so the ticket of the earlier session, if there was one, is
  // stored again.
  if (!has_bytes(ticket) && data.resuming) ticket = data.resuming->ticket;
  if (data.session_id.empty() && !has_bytes(ticket)) return;

  // now stays empty both when no time provider is configured and when the provider has no time to
  // give.
  std::optional<std::uint64_t> now;
  if (config.time_provider) now = config.time_provider->current_time();
  if (!now) return;

  config.session_store->store_tls12_session(
      data.server_name, Tls12SessionValue{
                            .suite = &data.secrets.suite(),
                            .session_id = data.session_id,
                            .extended_master_secret = data.using_ems,
                            .ticket = std::move(ticket),
                            .master_secret = crypto::SecretBytes(data.secrets.master_secret()),
                            .made_at = *now,
                            .lifetime = lifetime,
                            .server_cert_chain = data.peer_certificates,
                            .server_cert_verifier = config.server_cert_verifier,
                            .client_cert_resolver = config.client_cert_resolver,
                        });
}

}  // namespace

HandshakeState::Next Tls12AwaitNewTicket::handle_message(Box, HandshakeContext&,
                                                         TlsMessage message) {
  transcript_hash_add(data.transcript, message.body);
  const auto* ticket = handshake_payload<Tls12NewSessionTicketPayload>(message);
  if (!ticket)
    return std::unexpected(unexpected_handshake(message, {HandshakeType::NewSessionTicket}));
  // ticket points into message, which is gone after the return, so the next state gets the value
  // and not the pointer.
  return std::make_unique<Tls12AwaitChangeCipherSpec>(std::move(data), *ticket);
}

HandshakeState::Next Tls12AwaitChangeCipherSpec::handle_message(Box, HandshakeContext& cx,
                                                                TlsMessage message) {
  if (!std::holds_alternative<ChangeCipherSpecPayload>(message.body))
    return std::unexpected(inappropriate_message(message.body, {ContentType::ChangeCipherSpec}));
  // Has to pass before the decrypter is switched on, because a handshake message must not straddle
  // the change of keys.
  if (auto aligned = check_handshake_aligned(cx.common); !aligned)
    return std::unexpected(std::move(aligned.error()));
  cx.common.record_layer.activate_decrypter();
  return std::make_unique<Tls12AwaitFinished>(std::move(data), std::move(ticket));
}

HandshakeState::Next Tls12AwaitFinished::handle_message(Box, HandshakeContext& cx,
                                                        TlsMessage message) {
  auto& common = cx.common;
  const auto* finished = handshake_payload<FinishedPayload>(message);
  if (!finished) return std::unexpected(unexpected_handshake(message, {HandshakeType::Finished}));
  if (auto aligned = check_handshake_aligned(common); !aligned)
    return std::unexpected(std::move(aligned.error()));

  {
    // The hash covers everything up to, but not including, this Finished, so the message may be
    // added to the transcript only after the comparison.
    const Tls12VerifyData expected =
        data.secrets.verify_data("server finished", data.transcript.current_hash().view());
    // A length difference counts as a mismatch like any other.
    if (!crypto::equal_secret(expected, finished->verify_data.view()))
      return std::unexpected(
          send_fatal_alert(common, AlertDescription::DecryptError, TlsError::decrypt_error()));
  }
  // On a resumption the client's Finished is computed from this transcript and must cover the
  // server's.
  transcript_hash_add(data.transcript, message.body);

  store_session(data, ticket);

  if (data.resumed) {
    // ChangeCipherSpec goes out before the encrypter is activated and Finished after it; swapping
    // them would put either message under the wrong protection.
    tls_send_message(common, TlsMessage{ProtocolVersion::TLSv1_2, ChangeCipherSpecPayload{}},
                     false);
    common.record_layer.activate_encrypter();
    tls12_emit_finished(data.secrets, data.transcript, common);
  }

  common.may_send_application_data = true;
  common.app_data_receivable = true;
  auto traffic = std::make_unique<Tls12Traffic>(std::move(data.config), std::move(data.secrets));
  traffic->cert_verified = data.cert_verified;
  traffic->sig_verified = data.sig_verified;
  return traffic;
}

void Tls12AwaitFinished::on_decrypt_error() {
  // A resumed session whose keys fail to decrypt is dropped, so that the next connection does not
  // offer it again.
  if (data.resumed && data.config->session_store)
    data.config->session_store->forget_tls12_session(data.server_name);
}

}  // namespace tarnix::tls
