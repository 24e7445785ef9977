// What a client connection keeps beside the common state while the handshake
// runs: how far early data got, what became of Encrypted Client Hello, and
// the handshake facts that the later states read back (the suite in use, the
// key-exchange group that was started, the early-traffic key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/server_messages.hpp"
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

// How the handshake went: with the server's certificate flight, or by
// resuming a stored session.
enum class HandshakeKind : std::uint8_t { Full, Resumed };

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
  // Set once the server's answer decided it (the ServerHello under TLS 1.2,
  // EncryptedExtensions under TLS 1.3).
  std::optional<HandshakeKind> handshake_kind;
  // The server's chain: verified by a full handshake, or the resumed
  // session's.
  std::shared_ptr<const CertificateChain> peer_certificates;
  // Over QUIC: the server's transport parameters stored with the ticket
  // being offered.
  std::optional<base::Bytes> resumed_quic_transport_parameters;
};

}  // namespace tarnix::tls
