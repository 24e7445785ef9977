// The client's first hello and the states that wait for the server's answer
// to it: what one connection offers (HelloSetup), the emission of a
// ClientHello, and the data of AwaitServerHello / AwaitServerHelloOrRetry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "tls/client/config.hpp"
#include "tls/client/connection_data.hpp"
#include "tls/client/session_cache.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/handshake/ech.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/provider/reality_group.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls {

// What the hello offered that the server's answer is checked against.
struct OfferedHello {
  std::vector<base::Bytes> alpn_offered;
  // The extension types of the hello as sent, in record order.
  std::vector<ExtensionType> sent_extensions;
  std::uint16_t shuffle_seed = 0;
  bool offered_cert_compression = false;
  // TLS 1.2 was offered: enabled, and neither QUIC nor ECH ruled it out.
  bool offered_tls12 = false;
};

// A stored session taken for this connection, and when it was taken
// (seconds since the Unix epoch).
struct ResumptionCandidate {
  std::variant<Tls13SessionValue, Tls12SessionValue> session;
  std::uint64_t taken_at = 0;

  const Tls13SessionValue* tls13() const { return std::get_if<Tls13SessionValue>(&session); }
  const Tls12SessionValue* tls12() const { return std::get_if<Tls12SessionValue>(&session); }
};

// One connection's input to its ClientHello(s); it travels with the states
// until the ServerHello has been processed.
struct HelloSetup {
  OfferedHello offered;
  std::optional<ResumptionCandidate> resuming;
  std::shared_ptr<const TlsClientConfig> config;
  Random random{};
  // As sent: the hook's id when a hook ran. A second hello repeats it.
  SessionId session_id;
  ServerName server_name;
  // The encrypted_client_hello value of the first hello, repeated in a
  // second one after a rejected or GREASE offer.
  std::optional<EchHelloExtension> previous_ech_extension;
  // The ECH offer of a configuration that offers ECH, until the ServerHello
  // has been checked.
  std::optional<EchClientState> ech;
  bool using_ems = false;
  bool sent_fake_ccs = false;
};

// The configuration enables the version and its provider has a suite of it.
bool supports_version(const TlsClientConfig& config, ProtocolVersion version);

// Waits for a ServerHello: after a hello that answered a HelloRetryRequest,
// or one that offered TLS 1.2 only.
struct AwaitServerHelloData {
  // The suite a HelloRetryRequest chose; none before a retry.
  std::optional<SupportedCipherSuite> retry_suite;
  HelloSetup setup;
  // The handshake messages sent so far (after a retry: message_hash, the
  // HelloRetryRequest and the second hello).
  TranscriptBuffer transcript;
  // Present when a TLS 1.3 ticket was offered.
  std::optional<KeyScheduleEarly> early_key_schedule;
  // The exchange whose public key is the hello's first key share; present
  // whenever TLS 1.3 was offered.
  std::unique_ptr<ActiveKeyExchange> offered_key_share;
};

class AwaitServerHello final : public HandshakeState {
 public:
  explicit AwaitServerHello(AwaitServerHelloData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  AwaitServerHelloData data;
};

// After a first hello that offered TLS 1.3: a ServerHello, or one
// HelloRetryRequest, which needs the extension input again.
struct AwaitServerHelloOrRetryData {
  AwaitServerHelloData next;
  ClientExtensionInput extension_input;
};

class AwaitServerHelloOrRetry final : public HandshakeState {
 public:
  explicit AwaitServerHelloOrRetry(AwaitServerHelloOrRetryData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  AwaitServerHelloOrRetryData data;
};

// Computes the PSK binder of a hello offering `session` (over the transcript
// bytes before it and the hello cut before its binders) and writes it over
// the first binder placeholder. Returns the session's early key schedule.
KeyScheduleEarly fill_psk_binder(const Tls13SessionValue& session, base::ByteSpan transcript,
                                 ClientHelloPayload& hello);

// Everything that one ClientHello is built from. The first hello has no
// retry and no retry suite and may have a hook; the hello that answers a
// HelloRetryRequest never has a hook.
struct ClientHelloInput {
  TranscriptBuffer transcript;
  // The HelloRetryRequest being answered (borrowed), or none.
  const HelloRetryRequest* retry = nullptr;
  std::unique_ptr<ActiveKeyExchange> key_share;
  ClientExtensionInput extension_input;
  std::optional<SupportedCipherSuite> retry_suite;
  HelloSetup setup;
  std::unique_ptr<SessionIdHook> hook;
};

// Builds the ClientHello, lets the hook choose its session id, adds it to the
// transcript, queues it (with the middlebox ChangeCipherSpec around it where
// needed) and returns AwaitServerHelloOrRetry after a first hello offering
// TLS 1.3, else AwaitServerHello. Everything in `input` is consumed; on
// failure nothing is queued.
HandshakeState::Next emit_client_hello(ClientHelloInput input, HandshakeContext& cx);

}  // namespace tarnix::tls
