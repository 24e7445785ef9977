// What a client connection keeps beside the common state while the handshake
// runs: how far early data got, what became of Encrypted Client Hello, and
// the handshake facts that the later states read back (the suite in use, the
// key-exchange group that was started, the early-traffic key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/provider/crypto_provider.hpp"

namespace tarnix::tls {

enum class EarlyDataPhase : std::uint8_t { Disabled, Ready, Accepted, AcceptedFinished, Rejected };

struct EarlyDataState {
  EarlyDataPhase phase = EarlyDataPhase::Disabled;
  // Bytes of early data that may still be sent.
  std::size_t left = 0;

  bool is_enabled() const {
    return phase == EarlyDataPhase::Ready || phase == EarlyDataPhase::Accepted;
  }
};

enum class EchStatus : std::uint8_t { NotOffered, Grease, Offered, Accepted, Rejected };

struct ClientConnectionData {
  EarlyDataState early_data;
  EchStatus ech_status = EchStatus::NotOffered;

  // The suite the handshake runs under: a resumed ticket's until the server
  // chooses, then the server's choice.
  std::optional<SupportedCipherSuite> suite;
  // The group whose key exchange was started last.
  std::optional<NamedGroup> kx_group_started;
  // Outgoing records are protected with the client early traffic key.
  bool early_traffic = false;
  bool fips = false;
  bool secret_extraction_allowed = false;
  // Over QUIC: the server's transport parameters stored with the ticket
  // being offered.
  std::optional<base::Bytes> resumed_quic_transport_parameters;
};

}  // namespace tarnix::tls
