// Keeping a TLS 1.3 NewSessionTicket for resuming a later connection: its
// PSK from the resumption master secret, and the session value put in the
// configuration's store.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/client/session_value.hpp"
#include "tls/client/time_provider.hpp"
#include "tls/keys/key_schedule.hpp"

namespace tarnix::tls {

// What the connection knows beside the ticket.
struct Tls13TicketFacts {
  const ServerName& server_name;
  TransportProtocol protocol = TransportProtocol::Tcp;
  const TimeProvider& time;
  ResumptionStore& store;
  // Null when the server sent none.
  SharedCertificateChain server_cert_chain;
  std::weak_ptr<const ServerCertVerifier> server_cert_verifier;
  std::weak_ptr<const ClientCertResolver> client_cert_resolver;
  // QUIC only: the server's transport parameters, when known.
  std::optional<base::Bytes> quic_params;
};

// Longest ticket lifetime honoured (RFC 8446 4.6.1: seven days).
inline constexpr std::uint32_t kMaxTicketLifetime = 604800;

// Stores the ticket under the server name. Fails with FailedToGetCurrentTime
// without a clock and, on QUIC, with InvalidMaxEarlyDataSize for an early-data
// limit other than 0 or 0xffffffff; nothing is stored then.
std::expected<void, TlsError> store_tls13_ticket(const KeyScheduleTraffic& schedule,
                                                 const Tls13NewSessionTicketPayload& ticket,
                                                 const Tls13TicketFacts& facts);

}  // namespace tarnix::tls
