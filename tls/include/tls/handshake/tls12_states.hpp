// The TLS 1.2 client handshake: what follows a ServerHello that chose TLS
// 1.2 (the downgrade and session-id checks, full handshake or resumption by
// session id or ticket), the states of the server's flight, the client's
// flight after ServerHelloDone, the Finished exchange and the traffic state.
//
// Each state owns what it carries and is moved into its successor; the
// master secret lives in Tls12Secrets and is wiped with the state that holds
// it. Everything kept from a received message is copied when it is kept, so
// no state refers to the connection's input buffer.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "tls/client/client_auth.hpp"
#include "tls/client/config.hpp"
#include "tls/client/session_value.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/handshake/hello_states.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls/keys/tls12_secrets.hpp"
#include "tls/provider/crypto_provider.hpp"

namespace tarnix::tls {

// A ServerHello that chose TLS 1.2, with everything the waiting state held.
// The version, the suite, ALPN and the unsolicited extensions are already
// checked and the ServerHello is already in the transcript.
struct Tls12ServerHelloInput {
  const ServerHelloPayload& server_hello;
  const Tls12CipherSuite& suite;
  TranscriptHash transcript;
  HelloSetup setup;
  // The hello offered TLS 1.3 as well (the downgrade sentinel applies).
  bool tls13_offered = false;
};

// Decides between a full handshake and a resumption and returns the first
// TLS 1.2 state.
HandshakeState::Next continue_tls12_handshake(Tls12ServerHelloInput input, HandshakeContext& cx);

// What the states of a full handshake carry until ServerHelloDone.
struct Tls12HandshakeContext {
  std::shared_ptr<const TlsClientConfig> config;
  // The session offered for resumption that the server did not take up.
  std::optional<Tls12SessionValue> resuming;
  // As the server sent it in ServerHello.
  SessionId session_id;
  ServerName server_name;
  Random client_random{};
  Random server_random{};
  bool using_ems = false;
  // Keeps the message bytes beside the hash while a CertificateVerify of
  // ours may still need them.
  TranscriptHash transcript;
  const Tls12CipherSuite* suite = nullptr;
  // The server acknowledged status_request: CertificateStatus may follow.
  bool may_send_cert_status = false;
  // The server acknowledged session_ticket: NewSessionTicket must follow.
  bool must_issue_new_ticket = false;
};

// The ServerKeyExchange parameters exactly as the server's signature covers
// them (after the two randoms), and that signature.
struct SignedServerParams {
  Bytes params;
  DigitallySigned signature;
};

class Tls12AwaitCertificate final : public HandshakeState {
 public:
  explicit Tls12AwaitCertificate(Tls12HandshakeContext context) : context(std::move(context)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12HandshakeContext context;
};

// After Certificate when the server acknowledged status_request: the
// CertificateStatus stays optional.
class Tls12AwaitStatusOrServerKx final : public HandshakeState {
 public:
  Tls12AwaitStatusOrServerKx(Tls12HandshakeContext context, CertificateChain chain)
      : context(std::move(context)), chain(std::move(chain)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12HandshakeContext context;
  CertificateChain chain;
};

class Tls12AwaitServerKx final : public HandshakeState {
 public:
  Tls12AwaitServerKx(Tls12HandshakeContext context, ServerCertificateInfo server_cert)
      : context(std::move(context)), server_cert(std::move(server_cert)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12HandshakeContext context;
  ServerCertificateInfo server_cert;
};

class Tls12AwaitServerDoneOrCertRequest final : public HandshakeState {
 public:
  Tls12AwaitServerDoneOrCertRequest(Tls12HandshakeContext context,
                                    ServerCertificateInfo server_cert, SignedServerParams server_kx)
      : context(std::move(context)),
        server_cert(std::move(server_cert)),
        server_kx(std::move(server_kx)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12HandshakeContext context;
  ServerCertificateInfo server_cert;
  SignedServerParams server_kx;
};

// ServerHelloDone: the server's chain and signature are checked and the
// client's whole flight goes out.
class Tls12AwaitServerDone final : public HandshakeState {
 public:
  Tls12AwaitServerDone(Tls12HandshakeContext context, ServerCertificateInfo server_cert,
                       SignedServerParams server_kx, ClientAuthPlan client_auth)
      : context(std::move(context)),
        server_cert(std::move(server_cert)),
        server_kx(std::move(server_kx)),
        client_auth(std::move(client_auth)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12HandshakeContext context;
  ServerCertificateInfo server_cert;
  SignedServerParams server_kx;
  // NoAuth when the server sent no CertificateRequest.
  ClientAuthPlan client_auth;
};

// What the states from the end of the client's flight (or from a resumed
// ServerHello) to the server's Finished carry.
struct Tls12FinishingData {
  std::shared_ptr<const TlsClientConfig> config;
  Tls12Secrets secrets;
  // On a resumption, the session being resumed.
  std::optional<Tls12SessionValue> resuming;
  SessionId session_id;
  ServerName server_name;
  bool using_ems = false;
  TranscriptHash transcript;
  bool resumed = false;
  // The server's chain (verified, or the resumed session's), kept for the
  // session this connection stores.
  SharedCertificateChain peer_certificates;
  ServerCertVerified cert_verified;
  HandshakeSignatureValid sig_verified;
};

class Tls12AwaitNewTicket final : public HandshakeState {
 public:
  explicit Tls12AwaitNewTicket(Tls12FinishingData data) : data(std::move(data)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12FinishingData data;
};

class Tls12AwaitChangeCipherSpec final : public HandshakeState {
 public:
  Tls12AwaitChangeCipherSpec(Tls12FinishingData data,
                             std::optional<Tls12NewSessionTicketPayload> ticket)
      : data(std::move(data)), ticket(std::move(ticket)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;

  Tls12FinishingData data;
  std::optional<Tls12NewSessionTicketPayload> ticket;
};

class Tls12AwaitFinished final : public HandshakeState {
 public:
  Tls12AwaitFinished(Tls12FinishingData data, std::optional<Tls12NewSessionTicketPayload> ticket)
      : data(std::move(data)), ticket(std::move(ticket)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;
  // A record that fails to open on a resumed connection means the server no
  // longer holds the session: it is not offered again.
  void on_decrypt_error() override;

  Tls12FinishingData data;
  std::optional<Tls12NewSessionTicketPayload> ticket;
};

// After the handshake: application data only.
class Tls12Traffic final : public HandshakeState, public OffloadState {
 public:
  Tls12Traffic(std::shared_ptr<const TlsClientConfig> config, Tls12Secrets secrets)
      : config(std::move(config)), secrets(std::move(secrets)) {}
  Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) override;
  std::expected<void, TlsError> export_keying_material(
      MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const override;
  // Refused unless the configuration allows secret extraction.
  std::expected<ExtractedSecrets, TlsError> take_traffic_secrets(
      const TlsCommonState& common) const override;
  std::expected<std::unique_ptr<OffloadState>, TlsError> into_offload_state(Box self) override;

  // TLS 1.2 has neither key updates nor tickets after the handshake.
  std::expected<ExtractedTrafficKeys, TlsError> update_secrets(TrafficDirection direction) override;
  std::expected<void, TlsError> handle_new_session_ticket(
      HandshakeContext& cx, const Tls13NewSessionTicketPayload& ticket) override;

  std::shared_ptr<const TlsClientConfig> config;
  Tls12Secrets secrets;
  ServerCertVerified cert_verified;
  HandshakeSignatureValid sig_verified;
  FinishedMessageVerified finished_verified;
};

// The client's messages of a full handshake, each added to the transcript
// and queued unprotected (record version TLS 1.2).
// A Certificate with `chain`; an empty chain answers a CertificateRequest for
// which no certificate was chosen.
void tls12_emit_client_certificate(TranscriptHash& transcript, const CertificateChain& chain,
                                   TlsCommonState& common);
// ECDHE: the point behind a u8 length; DHE: the value behind a u16 length.
void tls12_emit_client_key_exchange(TranscriptHash& transcript, KeyExchangeAlgorithm kx,
                                    TlsCommonState& common, ByteSpan public_key);
// Signs every handshake message so far (the bytes kept beside the hash,
// which are released). Without them: General "Expected transcript"; a
// signing failure is returned as the signer gave it and nothing is sent.
std::expected<void, TlsError> tls12_emit_certificate_verify(TranscriptHash& transcript,
                                                            const Signer& signer,
                                                            TlsCommonState& common);
// The client's Finished over the current transcript, protected.
void tls12_emit_finished(const Tls12Secrets& secrets, TranscriptHash& transcript,
                         TlsCommonState& common);

// The longest lifetime a stored TLS 1.2 ticket is given, in seconds.
inline constexpr std::uint32_t kTls12MaxTicketLifetime = 604800;

}  // namespace tarnix::tls
