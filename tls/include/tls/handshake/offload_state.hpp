// Handing a finished connection's record protection to another party: the
// traffic keys taken out once with their sequence numbers, and the view of a
// traffic state that keeps rolling the keys for a record engine elsewhere
// (for example the kernel's).
#pragma once

#include <cstdint>
#include <expected>

#include "tls/codec/server_messages.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/record_protection.hpp"

namespace tarnix::tls {

struct HandshakeContext;

// One direction's record key and IV, and the sequence number of the next
// record in that direction.
struct DirectionSecrets {
  std::uint64_t sequence = 0;
  ExtractedTrafficKeys keys;
};

struct ExtractedSecrets {
  DirectionSecrets tx;
  DirectionSecrets rx;
};

enum class TrafficDirection : std::uint8_t { Transmit, Receive };

// A traffic state whose records are protected elsewhere.
class OffloadState {
 public:
  virtual ~OffloadState() = default;

  // Moves one direction to its next traffic secret and returns the record key
  // and IV made from it.
  virtual std::expected<ExtractedTrafficKeys, TlsError> update_secrets(
      TrafficDirection direction) = 0;
  // A NewSessionTicket that the record engine received.
  virtual std::expected<void, TlsError> handle_new_session_ticket(
      HandshakeContext& cx, const Tls13NewSessionTicketPayload& ticket) = 0;
};

}  // namespace tarnix::tls
