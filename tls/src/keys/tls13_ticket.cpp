/*
 * Turns a session ticket from the server into a stored session value for later resumption. The PSK
 * is derived from the ticket's nonce, the clock is read and the early-data limit is checked before
 * anything reaches the store, so a failure stores nothing.
 */
#include "tls/keys/tls13_ticket.hpp"

#include <algorithm>
#include <utility>

namespace tarnix::tls {

std::expected<void, TlsError> store_tls13_ticket(const KeyScheduleTraffic& schedule,
                                                 const Tls13NewSessionTicketPayload& ticket,
                                                 const Tls13TicketFacts& facts) {
  SecretBlock psk = schedule.resumption_psk(ticket.nonce);
  auto now = current_time_or_error(facts.time);
  if (!now) return std::unexpected(std::move(now.error()));

  const std::uint32_t max_early_data = ticket.extensions.max_early_data_size.value_or(0);
  // Over QUIC the limit must be 0 or 0xffffffff, so 16384 is an error there but is accepted on
  // other transports.
  if (facts.protocol == TransportProtocol::Quic && max_early_data != 0 &&
      max_early_data != 0xffff'ffff)
    return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::InvalidMaxEarlyDataSize));

  Tls13SessionValue value;
  value.suite = &schedule.suite();
  value.ticket = ticket.ticket;
  value.psk = crypto::SecretBytes(psk.view());
  // An empty chain stands in for a missing one, so the stored pointer is never null.
  value.server_cert_chain = facts.server_cert_chain ? facts.server_cert_chain
                                                    : std::make_shared<const CertificateChain>();
  value.server_cert_verifier = facts.server_cert_verifier;
  value.client_cert_resolver = facts.client_cert_resolver;
  value.received_at = *now;
  value.lifetime = std::min(ticket.lifetime, kMaxTicketLifetime);
  value.age_add = ticket.age_add;
  value.max_early_data_size = max_early_data;
  if (facts.protocol == TransportProtocol::Quic) value.quic_params = facts.quic_params;
  // Must follow the construction of value.psk, which reads these bytes.
  psk.wipe();

  facts.store.push_tls13_ticket(facts.server_name, std::move(value));
  return {};
}

}  // namespace tarnix::tls
