// The server's flight of a full TLS 1.2 handshake up to ServerHelloDone: its
// Certificate, the optional CertificateStatus, the ServerKeyExchange (kept
// for checking at ServerHelloDone) and the optional CertificateRequest.
#include <span>
#include <utility>
#include <variant>

#include "tls/codec/wire_writer.hpp"
#include "tls/handshake/tls12_states.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

using H = HandshakeType;

// The parameters and signature of a ServerKeyExchange, read by the suite's
// key exchange; the parameters re-encoded as the signature covers them.
std::optional<SignedServerParams> read_signed_params(KeyExchangeAlgorithm kx, ByteSpan body) {
  // Returns nullopt unless the parameters and the signature both parse and together use up the
  // whole body.
  WireReader r(body);
  SignedServerParams signed_params;
  Bytes& out = signed_params.params;
  if (kx == KeyExchangeAlgorithm::ECDHE) {
    auto ecdh = read_server_ecdh_params(r);
    if (!ecdh) return std::nullopt;
    // For a 32-byte X25519 key this gives 1 byte of curve type, 2 of group, 1 of length and the
    // key, 36 bytes in all.
    put_code(ecdh->curve_type, out);
    put_code(ecdh->named_group, out);
    put_vec8(ecdh->public_key, out);
  } else {
    // Every key exchange other than ECDHE is read as finite-field DH, each value behind a two-byte
    // length: a 256-byte p, a 1-byte g and a 256-byte ys make 519 bytes.
    auto dh = read_server_dh_params(r);
    if (!dh) return std::nullopt;
    put_vec16(dh->p, out);
    put_vec16(dh->g, out);
    put_vec16(dh->ys, out);
  }
  auto signature = read_digitally_signed(r);
  // Bytes left after the signature fail the message just as a missing signature does.
  if (!signature || r.any_left()) return std::nullopt;
  signed_params.signature = std::move(*signature);
  return signed_params;
}

// The body as received, or encoded when the message was built here.
Bytes server_kx_body(const ServerKeyExchangePayload& payload) {
  // A received body is held undecoded, since its layout depends on the suite's key exchange, which
  // the caller supplies afterwards.
  if (const auto* raw = std::get_if<OpaqueBytes>(&payload.body)) {
    const ByteSpan view = raw->view();
    return Bytes(view.begin(), view.end());
  }
  Bytes out;
  encode_server_key_exchange(payload, out);
  return out;
}

}  // namespace

HandshakeState::Next Tls12AwaitCertificate::handle_message(Box, HandshakeContext&,
                                                           TlsMessage message) {
  transcript_hash_add(context.transcript, message.body);
  const auto* certificate = handshake_payload<Tls12CertificateChain>(message);
  if (!certificate) return std::unexpected(unexpected_handshake(message, {H::Certificate}));

  // The chain is turned into an owned copy because it must outlive message.
  CertificateChain chain = certificate_chain_into_owned(certificate->certs);
  // The flag only permits a CertificateStatus. The server may still leave it out, so the state
  // chosen here accepts a ServerKeyExchange as well.
  if (context.may_send_cert_status)
    return std::make_unique<Tls12AwaitStatusOrServerKx>(std::move(context), std::move(chain));
  return std::make_unique<Tls12AwaitServerKx>(std::move(context),
                                              ServerCertificateInfo{std::move(chain), {}});
}

HandshakeState::Next Tls12AwaitStatusOrServerKx::handle_message(Box, HandshakeContext& cx,
                                                                TlsMessage message) {
  // The server skipped CertificateStatus. The message is passed on without being hashed here,
  // because Tls12AwaitServerKx adds it to the transcript itself and a second copy would spoil
  // every later hash.
  if (handshake_payload<ServerKeyExchangePayload>(message)) {
    auto next = std::make_unique<Tls12AwaitServerKx>(std::move(context),
                                                     ServerCertificateInfo{std::move(chain), {}});
    // The raw pointer is taken first because next is given away in the call; the Box parameter
    // then keeps the state alive while its handler runs.
    auto* state = next.get();
    return state->handle_message(std::move(next), cx, std::move(message));
  }
  if (const auto* status = handshake_payload<CertificateStatusPayload>(message)) {
    transcript_hash_add(context.transcript, message.body);
    // The view refers to bytes inside message, so they are copied into the certificate info before
    // the return.
    const ByteSpan ocsp = status->ocsp_response.view();
    return std::make_unique<Tls12AwaitServerKx>(
        std::move(context),
        ServerCertificateInfo{std::move(chain), Bytes(ocsp.begin(), ocsp.end())});
  }
  return std::unexpected(
      unexpected_handshake(message, {H::ServerKeyExchange, H::CertificateStatus}));
}

HandshakeState::Next Tls12AwaitServerKx::handle_message(Box, HandshakeContext& cx,
                                                        TlsMessage message) {
  const auto* server_kx = handshake_payload<ServerKeyExchangePayload>(message);
  if (!server_kx) return std::unexpected(unexpected_handshake(message, {H::ServerKeyExchange}));
  transcript_hash_add(context.transcript, message.body);

  // Only the layout is checked at this point. The parameters travel on with their signature still
  // unverified, so nothing may rely on them yet.
  auto signed_params = read_signed_params(context.suite->kx, server_kx_body(*server_kx));
  if (!signed_params)
    return std::unexpected(
        send_fatal_alert(cx.common, AlertDescription::DecodeError,
                         TlsError::invalid_message(InvalidMessage::Kind::MissingKeyExchange)));
  return std::make_unique<Tls12AwaitServerDoneOrCertRequest>(
      std::move(context), std::move(server_cert), std::move(*signed_params));
}

HandshakeState::Next Tls12AwaitServerDoneOrCertRequest::handle_message(Box, HandshakeContext& cx,
                                                                       TlsMessage message) {
  if (const auto* request = handshake_payload<Tls12CertificateRequestPayload>(message)) {
    transcript_hash_add(context.transcript, message.body);
    // The certificate kinds the server lists are not consulted: the
    // signature schemes say the same, more precisely.
    ClientAuthPlan plan{ClientAuthPlan::EmptyCertificate{}};
    // Without a resolver the plan stays EmptyCertificate: a request still has to be answered, if
    // only with an empty list. The last two arguments, a request context and a compressor, are
    // used by the TLS 1.3 caller and have no counterpart here.
    if (const auto& resolver = context.config->client_cert_resolver)
      plan = resolve_client_auth(*resolver, std::span<const Bytes>(request->authorities),
                                 request->signature_schemes, std::nullopt, nullptr);
    return std::make_unique<Tls12AwaitServerDone>(std::move(context), std::move(server_cert),
                                                  std::move(server_kx), std::move(plan));
  }

  // Without a request no CertificateVerify follows: the message bytes kept
  // for one are no longer needed.
  context.transcript.client_auth_messages.reset();
  // Any message other than a CertificateRequest lands here, and Tls12AwaitServerDone decides
  // whether it is acceptable. It has not been added to the transcript at this point. The default
  // ClientAuthPlan stands for "nothing was requested", unlike the empty certificate above.
  auto next = std::make_unique<Tls12AwaitServerDone>(std::move(context), std::move(server_cert),
                                                     std::move(server_kx), ClientAuthPlan{});
  auto* state = next.get();
  return state->handle_message(std::move(next), cx, std::move(message));
}

}  // namespace tarnix::tls
