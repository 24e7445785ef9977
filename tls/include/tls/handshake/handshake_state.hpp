// The interface of every client handshake state, and the small steps many
// states share: the middlebox ChangeCipherSpec, the check that no handshake
// message is half received before a key change, and the checks of the
// server's ALPN and certificate-type answers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "tls/codec/message.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/handshake/offload_state.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {

// The client connection's own data beside the common state; it comes with
// the connection.
struct ClientConnectionData;
struct TlsClientConfig;
class ServerName;

struct HandshakeContext {
  TlsCommonState& common;
  ClientConnectionData* data = nullptr;
};

class HandshakeState {
 public:
  using Box = std::unique_ptr<HandshakeState>;
  using Next = std::expected<Box, TlsError>;

  virtual ~HandshakeState() = default;

  // Consumes the state (`self` is the core's only pointer to this state) and
  // the message, and returns the state that follows.
  virtual Next handle_message(Box self, HandshakeContext& cx, TlsMessage message) = 0;

  virtual std::expected<void, TlsError> export_keying_material(
      MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const {
    (void)output, (void)label, (void)context;
    return std::unexpected(TlsError::handshake_not_complete());
  }
  // The current traffic keys of both directions with the record layer's
  // sequence numbers, for protecting records elsewhere.
  virtual std::expected<ExtractedSecrets, TlsError> take_traffic_secrets(
      const TlsCommonState& common) const {
    (void)common;
    return std::unexpected(TlsError::handshake_not_complete());
  }
  virtual std::expected<void, TlsError> request_key_update(TlsCommonState& common) {
    (void)common;
    return std::unexpected(TlsError::handshake_not_complete());
  }
  // A received record failed to decrypt.
  virtual void on_decrypt_error() {}
  // Consumes the state; a traffic state comes back as its offload view, any
  // earlier state is released.
  virtual std::expected<std::unique_ptr<OffloadState>, TlsError> into_offload_state(Box self) {
    self.reset();
    return std::unexpected(TlsError::handshake_not_complete());
  }
  // Makes the state own every byte it refers to; most states refer to none.
  virtual Box to_owned_state(Box self) { return self; }
};

// Once per connection, and never over QUIC: the ChangeCipherSpec that makes a
// TLS 1.3 handshake look like a resumed TLS 1.2 one to middleboxes.
void emit_fake_ccs(bool& sent_fake_ccs, TlsCommonState& common);

// A message of the wrong content type, or a handshake message of the wrong
// type. No alert is sent here: the connection core answers both with
// unexpected_message.
TlsError inappropriate_message(const MessageBody& received, std::vector<ContentType> expected);
TlsError inappropriate_handshake_message(const MessageBody& received,
                                         std::vector<ContentType> expected_content,
                                         std::vector<HandshakeType> expected_handshake);

// Fails with unexpected_message when part of a handshake message is still
// buffered; states call it before a key change.
std::expected<void, TlsError> check_handshake_aligned(TlsCommonState& common);

// Records the server's selection; refuses one that was not offered (when
// `check_offered`), and over QUIC a handshake without one when ALPN was
// offered.
std::expected<void, TlsError> check_alpn_selection(TlsCommonState& common,
                                                   const std::vector<Bytes>& offered,
                                                   const std::optional<Bytes>& selected,
                                                   bool check_offered);

// The negotiated server certificate type when the verifier needs raw public
// keys and the server agreed; nothing when the verifier takes certificates.
std::expected<std::optional<CertificateType>, TlsError> check_server_certificate_type(
    TlsCommonState& common, bool verifier_requires_raw_public_keys,
    std::optional<CertificateType> server_answer);

TlsError fail_missing_quic_transport_parameters(TlsCommonState& common);

// The server's certificate chain and the end-entity's stapled OCSP response
// (empty when none was stapled).
struct ServerCertificateInfo {
  CertificateChain chain;
  Bytes ocsp_response;
};

// Checks the server's chain for `name` at the current time with the
// configuration's verifier: no chain or no clock fails without an alert, a
// rejection with the alert its error calls for.
std::expected<void, TlsError> verify_server_chain(TlsCommonState& common,
                                                  const TlsClientConfig& config,
                                                  const ServerName& name,
                                                  const ServerCertificateInfo& server_cert);

}  // namespace tarnix::tls
