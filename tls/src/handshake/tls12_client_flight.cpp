// ServerHelloDone of a full TLS 1.2 handshake: the server's chain and its
// signature over the key exchange are checked, then the client's whole
// flight goes out (its certificate when asked, ClientKeyExchange, its
// CertificateVerify when it has a key, ChangeCipherSpec and Finished) and
// the master secret is derived.
#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "tls/client/provider_lookup.hpp"
#include "tls/codec/wire_writer.hpp"
#include "tls/handshake/tls12_states.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

// The message is hashed before it is sent because sending moves it away. The transcript thus holds
// messages in sending order.
void send_handshake(TranscriptHash& transcript, TlsCommonState& common,
                    HandshakeMessagePayload payload, bool protect) {
  TlsMessage message = built_handshake_message(std::move(payload));
  transcript_hash_add(transcript, message.body);
  tls_send_message(common, std::move(message), protect);
}

// The suite names the kind of key the server must sign with; the scheme's
// hash is the verifier's business.
bool suite_allows_scheme(const Tls12CipherSuite& suite, SignatureScheme scheme) {
  const auto algorithm = signature_algorithm_of(scheme);
  // Compares kinds of signature key rather than whole schemes, so a scheme with another hash
  // passes as long as its algorithm matches one the suite lists.
  return std::ranges::any_of(suite.sign, [&](SignatureScheme allowed) {
    return signature_algorithm_of(allowed) == algorithm;
  });
}

// Lets big-endian numbers be compared whatever their padding: 00 00 05 and 05 both become 05. A
// value of zeros alone becomes an empty span. The result is a view of the input and copies
// nothing.
ByteSpan without_leading_zeros(ByteSpan bytes) {
  const auto first = std::ranges::find_if(bytes, [](std::uint8_t b) { return b != 0; });
  return bytes.subspan(static_cast<std::size_t>(first - bytes.begin()));
}

// The provider's group for the server's parameters, and the server's public
// value in them.
struct ChosenGroup {
  const KeyExchangeGroup* group = nullptr;
  ByteSpan peer_public;
};

// An elliptic curve group is looked up by name. Finite-field parameters arrive as bare numbers
// instead, so p and g are compared with each FFDHE group the provider has, and both must match.
// Custom parameters therefore find no group, and the caller turns that into an alert.
ChosenGroup choose_group(const TlsCryptoProvider& provider, const ServerKxParams& params) {
  if (const auto* ecdh = std::get_if<ServerEcdhParams>(&params))
    return {find_kx_group(provider.kx_groups, ecdh->named_group, ProtocolVersion::TLSv1_2),
            ecdh->public_key};
  const auto& dh = std::get<ServerDhParams>(params);
  const ByteSpan p = without_leading_zeros(dh.p);
  const ByteSpan g = without_leading_zeros(dh.g);
  for (const KeyExchangeGroup* group : provider.kx_groups) {
    const auto ffdhe = group->ffdhe_group();
    if (ffdhe && std::ranges::equal(without_leading_zeros(ffdhe->p), p) &&
        std::ranges::equal(without_leading_zeros(ffdhe->g), g))
      return {group, dh.ys};
  }
  return {nullptr, dh.ys};
}

// Sent when the server asks for a certificate and the client has none to give: the Certificate
// message still goes out, with an empty list.
const CertificateChain kNoCertificates;

}  // namespace

void tls12_emit_client_certificate(TranscriptHash& transcript, const CertificateChain& chain,
                                   TlsCommonState& common) {
  send_handshake(transcript, common, Tls12CertificateChain{chain}, false);
}

// The length prefix depends on the key exchange. A 65-byte elliptic curve point gets one length
// byte, 41 in hex, while a 256-byte finite-field value gets two, 01 00.
void tls12_emit_client_key_exchange(TranscriptHash& transcript, KeyExchangeAlgorithm kx,
                                    TlsCommonState& common, ByteSpan public_key) {
  Bytes body;
  if (kx == KeyExchangeAlgorithm::ECDHE)
    put_vec8(public_key, body);
  else
    put_vec16(public_key, body);
  send_handshake(transcript, common, ClientKeyExchangePayload{OpaqueBytes::owned(std::move(body))},
                 false);
}

// Signs the handshake messages themselves rather than their hash, so they must have been kept in
// the transcript up to this point and ClientKeyExchange must already be among them.
std::expected<void, TlsError> tls12_emit_certificate_verify(TranscriptHash& transcript,
                                                            const Signer& signer,
                                                            TlsCommonState& common) {
  // Taking the messages out ends the buffering, so a second call would find none and fail. The
  // CertificateVerify sent below is added to the running hash only.
  std::optional<Bytes> messages = std::exchange(transcript.client_auth_messages, std::nullopt);
  if (!messages) return std::unexpected(TlsError::general("Expected transcript"));
  const SignatureScheme scheme = signer.scheme();
  auto signature = signer.sign(*messages);
  if (!signature) return std::unexpected(std::move(signature.error()));
  send_handshake(transcript, common,
                 CertificateVerifyPayload{DigitallySigned{scheme, std::move(*signature)}}, false);
  return {};
}

// The hash is read before Finished is added, since the verify data covers the messages before it.
// This is the one message of the flight sent protected, so the encrypter must be active by now.
void tls12_emit_finished(const Tls12Secrets& secrets, TranscriptHash& transcript,
                         TlsCommonState& common) {
  const Tls12VerifyData verify_data =
      secrets.verify_data("client finished", transcript.current_hash().view());
  send_handshake(transcript, common,
                 FinishedPayload{OpaqueBytes::owned(Bytes(verify_data.begin(), verify_data.end()))},
                 true);
}

// Everything the server sent is checked before the first client message leaves. From then on the
// order of sends fixes the transcript, which feeds the session hash, the client's signature and
// the Finished value, so these steps cannot be swapped freely.
HandshakeState::Next Tls12AwaitServerDone::handle_message(Box, HandshakeContext& cx,
                                                          TlsMessage message) {
  auto& common = cx.common;
  ClientConnectionData no_data;
  auto& conn = connection_data(cx, no_data);
  if (!handshake_payload<ServerHelloDonePayload>(message))
    return std::unexpected(unexpected_handshake(message, {HandshakeType::ServerHelloDone}));
  transcript_hash_add(context.transcript, message.body);
  if (auto aligned = check_handshake_aligned(common); !aligned)
    return std::unexpected(std::move(aligned.error()));

  const TlsClientConfig& config = *context.config;
  const Tls12CipherSuite& suite = *context.suite;
  // Must come before the signature check, which uses the leaf certificate's key, and before
  // front() below, which needs a chain that is not empty.
  if (auto checked = verify_server_chain(common, config, context.server_name, server_cert);
      !checked)
    return std::unexpected(std::move(checked.error()));
  const auto& chain = server_cert.chain;
  const auto& verifier = *config.server_cert_verifier;
  const ByteSpan end_entity = chain.front().view();

  // The signature covers client random, server random and the raw parameters, in that order. The
  // randoms tie it to this connection, so a signature from an earlier handshake does not verify.
  Bytes signed_message;
  put_raw(context.client_random, signed_message);
  put_raw(context.server_random, signed_message);
  put_raw(server_kx.params, signed_message);
  if (!suite_allows_scheme(suite, server_kx.signature.scheme))
    return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::SignedKxWithWrongAlgorithm));
  if (auto signed_ok =
          verifier.verify_tls12_signature(signed_message, end_entity, server_kx.signature);
      !signed_ok)
    return std::unexpected(send_cert_verify_error_alert(common, std::move(signed_ok.error())));

  // The chain is moved only now, after the last use of the views into it. The connection data and
  // the next state share the one copy.
  auto peer_certificates = std::make_shared<const CertificateChain>(std::move(server_cert.chain));
  conn.peer_certificates = peer_certificates;

  const Signer* signer = nullptr;
  // Without a client authentication plan neither branch runs and no Certificate is sent. The
  // signer stays null except in the second branch, so an empty certificate is not followed by a
  // CertificateVerify.
  if (std::holds_alternative<ClientAuthPlan::EmptyCertificate>(client_auth.value)) {
    tls12_emit_client_certificate(context.transcript, kNoCertificates, common);
  } else if (const auto* auth = std::get_if<ClientAuthPlan::Certificate>(&client_auth.value)) {
    tls12_emit_client_certificate(context.transcript, auth->certified_key->cert, common);
    signer = auth->signer.get();
  }

  // The parameters are decoded from the same bytes whose signature was just verified.
  auto params = decode_server_kx_params(suite.kx, server_kx.params);
  if (!params) return std::unexpected(TlsError::invalid_message(params.error()));
  const ChosenGroup chosen = choose_group(*config.crypto_provider, *params);
  if (!chosen.group)
    return std::unexpected(
        send_fatal_alert(common, AlertDescription::IllegalParameter,
                         TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedKxGroup)));

  conn.kx_group_started = chosen.group->name();
  // The client's key pair is created in the server's group, so its public value can go out in
  // ClientKeyExchange. The exchange itself is finished later, when the master secret is derived.
  auto exchange = chosen.group->start();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  tls12_emit_client_key_exchange(context.transcript, suite.kx, common, (*exchange)->pub_key());

  // RFC 7627: the session hash ends with ClientKeyExchange.
  std::optional<HashOutput> session_hash;
  // Read before CertificateVerify enters the transcript. Taken later, the hash would cover one
  // message too many for a client with a key, and the two sides would derive different master
  // secrets.
  if (context.using_ems) session_hash = context.transcript.current_hash();

  if (signer)
    if (auto verified = tls12_emit_certificate_verify(context.transcript, *signer, common);
        !verified)
      return std::unexpected(std::move(verified.error()));

  std::optional<ByteSpan> session_hash_view;
  if (session_hash) session_hash_view = session_hash->view();
  // Consumes the key exchange. An empty session hash selects the older derivation from the two
  // randoms. Failure, as with an unusable public value from the server, is reported as an illegal
  // parameter.
  auto secrets = Tls12Secrets::derive_master_secret(suite, std::move(*exchange), chosen.peer_public,
                                                    session_hash_view, context.client_random,
                                                    context.server_random);
  if (!secrets)
    return std::unexpected(
        send_fatal_alert(common, AlertDescription::IllegalParameter, std::move(secrets.error())));

  // Sent directly and not through send_handshake, because ChangeCipherSpec is not a handshake
  // message and must stay out of the transcript. It has to leave before the encrypter is switched
  // on.
  tls_send_message(common, TlsMessage{ProtocolVersion::TLSv1_2, ChangeCipherSpecPayload{}}, false);
  if (config.key_log)
    config.key_log->log("CLIENT_RANDOM", context.client_random, secrets->master_secret());
  // Keys are installed first, then sending switches to them, and only then does Finished go out as
  // the first record under the new keys.
  secrets->install_keys(common.record_layer);
  common.record_layer.activate_encrypter();
  tls12_emit_finished(*secrets, context.transcript, common);

  Tls12FinishingData data{
      .config = std::move(context.config),
      .secrets = std::move(*secrets),
      .resuming = std::move(context.resuming),
      .session_id = context.session_id,
      .server_name = std::move(context.server_name),
      .using_ems = context.using_ems,
      .transcript = std::move(context.transcript),
      .resumed = false,
      .peer_certificates = std::move(peer_certificates),
      .cert_verified = ServerCertVerified{},
      .sig_verified = HandshakeSignatureValid{},
  };
  // A server that promised a ticket sends it before its ChangeCipherSpec, so the next state
  // depends on that promise. Both paths take over the same finishing data.
  if (context.must_issue_new_ticket) return std::make_unique<Tls12AwaitNewTicket>(std::move(data));
  return std::make_unique<Tls12AwaitChangeCipherSpec>(std::move(data), std::nullopt);
}

}  // namespace tarnix::tls
