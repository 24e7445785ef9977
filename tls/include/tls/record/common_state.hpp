// What every TLS client connection carries beside its handshake state: the
// record layer, the outgoing record queue and the received plaintext, the
// flags of what was sent and received, the allowances that bound a
// misbehaving peer, and the QUIC hand-over slots; with the send path built on
// it (handshake messages, flights, alerts and application data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

#include "base/bytes.hpp"
#include "tls/codec/message.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/record/chunk_queue.hpp"
#include "tls/record/outbound.hpp"
#include "tls/record/record_layer.hpp"

namespace tarnix::tls {

struct Tls13CipherSuite;

enum class Side : std::uint8_t { Client, Server };
enum class TransportProtocol : std::uint8_t { Tcp, Quic };

// The traffic secrets of one key epoch, with the suite they belong to, kept
// for the QUIC transport to make its packet keys from.
struct QuicEpochSecrets {
  const Tls13CipherSuite* suite = nullptr;
  SecretBlock client;
  SecretBlock server;
};

// The client's early-data secret for the QUIC transport.
struct QuicEarlySecret {
  const Tls13CipherSuite* suite = nullptr;
  SecretBlock client;
};

// Handshake bytes for the QUIC transport, and whether they go out protected.
struct QuicHandshakeBytes {
  bool protected_ = false;
  Bytes bytes;
};

class TlsCommonState {
 public:
  static constexpr std::size_t kMaxFragmentLen = 16384;
  static constexpr std::size_t kTlsOutLimit = 65536;
  static constexpr std::size_t kPlaintextInLimit = 16384;

  explicit TlsCommonState(TransportProtocol protocol = TransportProtocol::Tcp)
      : protocol(protocol) {}

  // A configured maximum fragment size counts the 5-byte header: 32 to 16389
  // gives records of size - 5 payload bytes; anything else is refused.
  std::expected<void, TlsError> set_max_fragment_size(std::optional<std::size_t> size);

  bool is_quic() const { return protocol == TransportProtocol::Quic; }
  bool is_tls13() const { return negotiated_version == ProtocolVersion::TLSv1_3; }

  TlsRecordLayer record_layer;
  std::optional<ProtocolVersion> negotiated_version;
  Side side = Side::Client;
  TransportProtocol protocol;
  std::size_t max_fragment_len = kMaxFragmentLen;
  // Encoded records waiting for the transport.
  ChunkQueue tls_out{kTlsOutLimit};
  // Application plaintext received and not yet read.
  ChunkQueue plaintext_in{kPlaintextInLimit};
  // A sealed KeyUpdate record that goes out before the next record.
  std::optional<Bytes> waiting_key_update;
  // Set by the handshake once application data may be sent or may arrive.
  bool may_send_application_data = false;
  bool app_data_receivable = false;
  // The handshake joiner holds no partial message.
  bool handshake_aligned = true;
  bool final_alert_sent = false;
  bool close_notify_sent = false;
  bool close_notify_received = false;
  // The sending sequence number reached its limit under TLS 1.3.
  bool key_renewal_requested = false;
  // Under TLS 1.2 the sending sequence number reached its limit: the
  // connection was closed and no further record can be sent.
  bool send_sequence_exhausted = false;
  std::uint8_t warning_alert_allowance = 4;
  std::uint8_t renegotiation_allowance = 1;
  std::uint8_t key_update_allowance = 32;
  std::uint8_t middlebox_ccs_allowance = 2;
  // The application protocol the server selected.
  std::optional<Bytes> alpn_protocol;
  std::optional<AlertDescription> quic_alert;
  std::deque<QuicHandshakeBytes> quic_handshake_queue;
  // Over QUIC, what the handshake hands to the transport: the server's
  // transport parameters and each epoch's secrets as they are derived.
  std::optional<Bytes> quic_peer_transport_parameters;
  std::optional<QuicEarlySecret> quic_early_secret;
  std::optional<QuicEpochSecrets> quic_handshake_secrets;
  std::optional<QuicEpochSecrets> quic_application_secrets;
};

// Queues one message: over QUIC an alert is kept for the QUIC layer and
// anything else goes to its handshake queue; otherwise the message is cut into
// fragments of at most max_fragment_len bytes that leave as records, sealed
// when `protect` is set. An empty message leaves no record.
void tls_send_message(TlsCommonState& common, TlsMessage message, bool protect);
// The protected path of tls_send_message for an already framed plaintext.
void tls_send_encrypted(TlsCommonState& common, const PlainMessage& message);
// Sends up to all of the plaintext as application data; with `limited` only
// as much as fits under tls_out's limit. Returns the bytes taken, which stop
// short where the sequence numbers run out under TLS 1.2.
std::size_t tls_send_application_data(TlsCommonState& common, const PlaintextChunks& payload,
                                      bool limited);
// One protected fragment: alerts are sealed at once; anything else only as
// the record layer's sequence limits allow. Returns whether it was queued.
bool tls_send_fragment(TlsCommonState& common, const PlainMessage& fragment);

// Sends a fatal alert (protected once sealing is on) and hands back `error`.
TlsError send_fatal_alert(TlsCommonState& common, AlertDescription description, TlsError error);
void send_warning_alert(TlsCommonState& common, AlertDescription description);
// Once per connection, and not after a fatal alert.
void send_close_notify(TlsCommonState& common);

// Offers application data: sent at once when the handshake allows it,
// otherwise kept in `pending` (within its limit) until it completes. Returns
// the bytes accepted.
std::size_t buffer_plaintext(TlsCommonState& common, const PlaintextChunks& payload,
                             ChunkQueue& pending);

// Handshake messages sent together: encoded one after another into `bytes`,
// each added to the transcript as it is appended.
struct HandshakeFlight {
  Bytes bytes;
  TranscriptHash& transcript;
};
void add_message_to_transcript(HandshakeFlight& flight, const HandshakeMessagePayload& payload);
// The flight as one handshake message (record version TLS 1.2).
void send_flight(TlsCommonState& common, HandshakeFlight flight, bool protect);

}  // namespace tarnix::tls
