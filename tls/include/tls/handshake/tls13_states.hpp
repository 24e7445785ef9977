// The TLS 1.3 client states after the ServerHello: EncryptedExtensions, the
// server's certificate flight (with an optional CertificateRequest and a
// possibly compressed Certificate), its CertificateVerify and Finished, the
// client's own flight, and the traffic state that follows.
//
// Each state owns what it carries and is moved into its successor; the
// handshake secrets live in the key schedule and are wiped with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "tls/client/client_auth.hpp"
#include "tls/client/config.hpp"
#include "tls/client/session_value.hpp"
#include "tls/codec/ech_config.hpp"
#include "tls/codec/hello_types.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/handshake/hello_states.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls {

// What every encrypted-phase state carries: the configuration, who we talk
// to, the randoms, the suite, the running transcript and the key schedule in
// its handshake stage (the handshake secret and both handshake traffic
// secrets).
struct Tls13HandshakeContext {
  std::shared_ptr<const TlsClientConfig> config;
  ServerName server_name;
  Random client_random{};
  Random server_random{};
  const Tls13CipherSuite* suite = nullptr;
  TranscriptHash transcript;
  KeyScheduleHandshake key_schedule;
};

// What the ServerHello processing hands over.
struct ExpectEncryptedExtensionsData {
  Tls13HandshakeContext context;
  // The offered session, kept only when the server accepted its PSK.
  std::optional<Tls13SessionValue> resuming_session;
  // What the ClientHello offered (sent extensions, certificate compression).
  OfferedHello hello;
};

class ExpectEncryptedExtensions final : public HandshakeState {
 public:
  explicit ExpectEncryptedExtensions(ExpectEncryptedExtensionsData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  ExpectEncryptedExtensionsData data;
};

// Marks that the server's chain / signature / Finished was checked; they
// carry no data and can only be made by the states that do the checks (and
// by resumption, which trusts the stored chain).
struct ServerCertVerified {};
struct HandshakeSignatureValid {};
struct FinishedMessageVerified {};

// The fields shared by the states between EncryptedExtensions and the
// server's Certificate.
struct Tls13CertFlightData {
  Tls13HandshakeContext context;
  // Copied from EncryptedExtensions when the server refused our ECH offer;
  // reported once the handshake has finished.
  std::optional<EchConfigList> ech_retry_configs;
};

// Certificate or CertificateRequest (no certificate compression offered).
class ExpectCertificateOrCertRequest final : public HandshakeState {
 public:
  explicit ExpectCertificateOrCertRequest(Tls13CertFlightData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls13CertFlightData data;
};

// Certificate, CompressedCertificate or CertificateRequest.
class ExpectAnyCertificateOrCertRequest final : public HandshakeState {
 public:
  explicit ExpectAnyCertificateOrCertRequest(Tls13CertFlightData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls13CertFlightData data;
};

// Certificate or CompressedCertificate, after a CertificateRequest.
class ExpectAnyCertificate final : public HandshakeState {
 public:
  ExpectAnyCertificate(Tls13CertFlightData data, ClientAuthPlan client_auth)
      : data(std::move(data)), client_auth(std::move(client_auth)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls13CertFlightData data;
  ClientAuthPlan client_auth;
};

// A plain Certificate. `message_in_transcript` is set when the message was
// rebuilt from a CompressedCertificate that is already in the transcript.
class ExpectCertificate final : public HandshakeState {
 public:
  ExpectCertificate(Tls13CertFlightData data, ClientAuthPlan client_auth,
                    bool message_in_transcript)
      : data(std::move(data)),
        client_auth(std::move(client_auth)),
        message_in_transcript(message_in_transcript) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls13CertFlightData data;
  ClientAuthPlan client_auth;
  bool message_in_transcript = false;
};

// The server's CertificateVerify.
class ExpectCertificateVerify final : public HandshakeState {
 public:
  ExpectCertificateVerify(Tls13CertFlightData data, ServerCertificateInfo server_cert,
                          ClientAuthPlan client_auth)
      : data(std::move(data)),
        server_cert(std::move(server_cert)),
        client_auth(std::move(client_auth)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls13CertFlightData data;
  ServerCertificateInfo server_cert;
  ClientAuthPlan client_auth;
};

// The server's Finished.
struct ExpectFinishedData {
  Tls13HandshakeContext context;
  ClientAuthPlan client_auth;
  ServerCertVerified cert_verified;
  HandshakeSignatureValid sig_verified;
  std::optional<EchConfigList> ech_retry_configs;
  // The server's chain (verified, or the resumed session's), kept for the
  // tickets that this connection stores.
  SharedCertificateChain peer_certificates;
};

class ExpectFinished final : public HandshakeState {
 public:
  explicit ExpectFinished(ExpectFinishedData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  ExpectFinishedData data;
};

// After the handshake: application data, tickets and key updates.
struct Tls13TrafficData {
  std::shared_ptr<const TlsClientConfig> config;
  std::shared_ptr<ResumptionStore> session_store;
  ServerName server_name;
  const Tls13CipherSuite* suite = nullptr;
  KeyScheduleTraffic key_schedule;
  SharedCertificateChain peer_certificates;
  Random client_random{};
  // NewSessionTicket messages received; stays at its maximum.
  std::uint32_t tls13_tickets_received = 0;
  ServerCertVerified cert_verified;
  HandshakeSignatureValid sig_verified;
  FinishedMessageVerified finished_verified;
};

class Tls13Traffic final : public HandshakeState, public OffloadState {
 public:
  explicit Tls13Traffic(Tls13TrafficData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;
  std::expected<void, TlsError> export_keying_material(
      MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const override;
  // Refused unless the configuration allows secret extraction.
  std::expected<ExtractedSecrets, TlsError> take_traffic_secrets(
      const TlsCommonState& common) const override;
  std::expected<void, TlsError> request_key_update(TlsCommonState& common) override;
  std::expected<std::unique_ptr<OffloadState>, TlsError> into_offload_state(Box self) override;

  std::expected<ExtractedTrafficKeys, TlsError> update_secrets(TrafficDirection direction) override;
  std::expected<void, TlsError> handle_new_session_ticket(
      HandshakeContext& cx, const Tls13NewSessionTicketPayload& ticket) override;

  Tls13TrafficData data;
};

// After a QUIC handshake: the transport protects its own packets and has no
// key updates of TLS, so only session tickets arrive here.
class Tls13QuicTraffic final : public HandshakeState, public OffloadState {
 public:
  explicit Tls13QuicTraffic(Tls13TrafficData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;
  std::expected<void, TlsError> export_keying_material(
      MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const override;
  std::expected<std::unique_ptr<OffloadState>, TlsError> into_offload_state(Box self) override;

  // Always refused: QUIC changes its keys by its own means.
  std::expected<ExtractedTrafficKeys, TlsError> update_secrets(TrafficDirection direction) override;
  std::expected<void, TlsError> handle_new_session_ticket(
      HandshakeContext& cx, const Tls13NewSessionTicketPayload& ticket) override;

  Tls13TrafficData data;
};

// Counts a NewSessionTicket and keeps it in the session store (over QUIC
// with the server's transport parameters).
std::expected<void, TlsError> tls13_store_new_ticket(Tls13TrafficData& data,
                                                     const TlsCommonState& common,
                                                     const Tls13NewSessionTicketPayload& ticket);

}  // namespace tarnix::tls
