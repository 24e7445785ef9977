// The server's certificate flight: an optional CertificateRequest (which
// decides what the client will answer with), the Certificate, plain or
// compressed, and the CertificateVerify that proves the server holds the
// end entity's key.
#include <algorithm>
#include <cstdint>
#include <span>

#include "tls/client/cert_compression.hpp"
#include "tls/handshake/tls13_states.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

using H = HandshakeType;

// Keeps the schemes a TLS 1.3 CertificateVerify may use, in the server's
// order: a hash of at least SHA-256 (or an intrinsic one) and no RSA PKCS#1,
// DSA or anonymous signatures. Both code bytes say it: the first is 4 or
// more, the second 3 or more.
std::vector<SignatureScheme> usable_client_schemes(const std::vector<SignatureScheme>& offered) {
  // For example, 0x0403 (ECDSA P-256 with SHA-256) is kept, 0x0401 (RSA PKCS#1 with SHA-256) falls
  // on its second byte and 0x0203 (ECDSA with SHA-1) on its first. The result may be empty, which
  // the caller has to handle.
  std::vector<SignatureScheme> kept;
  for (auto scheme : offered) {
    const auto code = to_code(scheme);
    if ((code >> 8) >= 4 && (code & 0xff) >= 3) kept.push_back(scheme);
  }
  return kept;
}

// Settles the client's answer before the server's certificate has been seen, and hands it on as a
// plan that the following states only carry. The caller must already have matched the message
// type, as the payload pointer is dereferenced unchecked. compression_offered selects a next state
// that also takes a compressed certificate.
HandshakeState::Next handle_certificate_request(Tls13CertFlightData data, HandshakeContext& cx,
                                                const TlsMessage& message,
                                                bool compression_offered) {
  auto& common = cx.common;
  const auto& request = *handshake_payload<Tls13CertificateRequestPayload>(message);
  transcript_hash_add(data.context.transcript, message.body);

  // During the handshake the request context must be empty; TLS 1.3 uses a non-empty one only for
  // authentication after the handshake.
  if (!request.context.empty())
    return std::unexpected(
        send_fatal_alert(common, AlertDescription::DecodeError,
                         TlsError::invalid_message(InvalidMessage::Kind::InvalidCertRequest)));

  // A request without signature_algorithms is treated as an empty list, so it ends in the same
  // failure as one whose schemes are all unusable.
  const auto schemes = usable_client_schemes(
      request.extensions.signature_algorithms.value_or(std::vector<SignatureScheme>{}));
  if (schemes.empty())
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::HandshakeFailure,
        TlsError::peer_incompatible(
            PeerIncompatible::Kind::NoCertificateRequestSignatureSchemesInCommon)));

  // Our certificate goes compressed only when the server asks for an
  // algorithm we have; the first of ours that it listed is used.
  std::shared_ptr<const CertificateCompressor> compressor;
  if (const auto& listed = request.extensions.compress_certificate) {
    // The order of our configuration decides, not the server's: with A, B configured and B, A
    // listed, A is taken. If nothing matches, compressor stays null and the certificate goes
    // uncompressed.
    for (const auto& candidate : data.context.config->certificate_compressors) {
      if (std::ranges::find(*listed, candidate->algorithm()) == listed->end()) continue;
      compressor = candidate;
      break;
    }
  }

  const auto& resolver = data.context.config->client_cert_resolver;
  // Used as it stands when no resolver is configured: the server asked, so it gets a Certificate
  // message without certificates, echoing its context.
  ClientAuthPlan plan{ClientAuthPlan::EmptyCertificate{request.context}};
  if (resolver) {
    // Stays unset when the server named no authorities, which keeps that case apart from a list it
    // did send.
    std::optional<std::span<const Bytes>> issuers;
    if (request.extensions.certificate_authorities)
      issuers = std::span<const Bytes>(*request.extensions.certificate_authorities);
    plan = resolve_client_auth(*resolver, issuers, schemes, request.context, compressor);
  }

  if (compression_offered)
    return std::make_unique<ExpectAnyCertificate>(std::move(data), std::move(plan));
  return std::make_unique<ExpectCertificate>(std::move(data), std::move(plan), false);
}

// A server certificate message is at most this long once decompressed.
constexpr std::uint32_t kMaxDecompressedCertificate = 65536;

// The Certificate inside a CompressedCertificate. The compressed message is
// what goes into the transcript, never the rebuilt one.
HandshakeState::Next handle_compressed_certificate(Tls13CertFlightData data, ClientAuthPlan plan,
                                                   HandshakeContext& cx,
                                                   const TlsMessage& message) {
  auto& common = cx.common;
  // Hashed here in its compressed form, which is why the ExpectCertificate built below is told
  // that the message is already in the transcript.
  transcript_hash_add(data.context.transcript, message.body);
  const auto& compressed = *handshake_payload<CompressedCertificateBody>(message);
  // Every failure in this function goes through here and ends with the same BadCertificate alert;
  // only the reported error differs.
  const auto bad_certificate = [&](TlsError error) {
    return std::unexpected(
        send_fatal_alert(common, AlertDescription::BadCertificate, std::move(error)));
  };

  const auto& decompressors = data.context.config->certificate_decompressors;
  const auto found = std::ranges::find_if(decompressors, [&](const auto& decompressor) {
    return decompressor->algorithm() == compressed.algorithm;
  });
  if (found == decompressors.end())
    return bad_certificate(
        TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedCertCompression));
  // Checked before anything is allocated or decompressed.
  if (compressed.uncompressed_length > kMaxDecompressedCertificate)
    return bad_certificate(TlsError::invalid_message(InvalidMessage::Kind::MessageTooLarge));

  // The size is the one the peer declared, limited by the check above: 65536 still passes, 65537
  // does not.
  Bytes buffer(compressed.uncompressed_length, 0);
  if (!(*found)->decompress(compressed.compressed.view(), buffer))
    return bad_certificate(TlsError::peer_misbehaved(PeerMisbehaved::InvalidCertCompression));

  WireReader reader(buffer);
  auto certificate = read_tls13_certificate(reader);
  // Bytes left after a well-formed certificate are turned into a parse error, so that the single
  // check below covers both cases.
  if (certificate) {
    if (auto end = reader.expect_empty("HandshakeMessagePayload"); !end)
      certificate = std::unexpected(end.error());
  }
  if (!certificate) return bad_certificate(TlsError::invalid_message(certificate.error()));

  // Rebuilding an ordinary Certificate message lets ExpectCertificate apply the same checks to
  // both forms.
  auto rebuilt =
      built_handshake_message(tls13_certificate_payload_into_owned(std::move(*certificate)));
  auto next = std::make_unique<ExpectCertificate>(std::move(data), std::move(plan), true);
  auto* state = next.get();
  return state->handle_message(std::move(next), cx, std::move(rebuilt));
}

// Feeds a plain Certificate to a fresh ExpectCertificate at once. The false leaves the hashing to
// that state, so callers must not have added the message to the transcript.
HandshakeState::Next run_certificate(Tls13CertFlightData data, ClientAuthPlan plan,
                                     HandshakeContext& cx, TlsMessage message) {
  auto next = std::make_unique<ExpectCertificate>(std::move(data), std::move(plan), false);
  auto* state = next.get();
  return state->handle_message(std::move(next), cx, std::move(message));
}

}  // namespace

HandshakeState::Next ExpectCertificateOrCertRequest::handle_message(Box, HandshakeContext& cx,
                                                                    TlsMessage message) {
  // A Certificate arriving first means the server asked for no client authentication, hence the
  // default plan.
  if (handshake_payload<Tls13CertificatePayload>(message))
    return run_certificate(std::move(data), ClientAuthPlan{}, cx, std::move(message));
  // The false carries forward that no compression was offered, so a compressed certificate stays
  // unexpected after the request too.
  if (handshake_payload<Tls13CertificateRequestPayload>(message))
    return handle_certificate_request(std::move(data), cx, message, false);
  return std::unexpected(unexpected_handshake(message, {H::Certificate, H::CertificateRequest}));
}

HandshakeState::Next ExpectAnyCertificateOrCertRequest::handle_message(Box, HandshakeContext& cx,
                                                                       TlsMessage message) {
  if (handshake_payload<Tls13CertificatePayload>(message))
    return run_certificate(std::move(data), ClientAuthPlan{}, cx, std::move(message));
  if (handshake_payload<CompressedCertificateBody>(message))
    return handle_compressed_certificate(std::move(data), ClientAuthPlan{}, cx, message);
  // Passing true keeps the compressed form acceptable once the request has been handled.
  if (handshake_payload<Tls13CertificateRequestPayload>(message))
    return handle_certificate_request(std::move(data), cx, message, true);
  return std::unexpected(unexpected_handshake(
      message, {H::Certificate, H::CertificateRequest, H::CompressedCertificate}));
}

HandshakeState::Next ExpectAnyCertificate::handle_message(Box, HandshakeContext& cx,
                                                          TlsMessage message) {
  // The request, if there was one, has been dealt with by now: a second one is refused, and
  // client_auth holds the answer already chosen.
  if (handshake_payload<Tls13CertificatePayload>(message))
    return run_certificate(std::move(data), std::move(client_auth), cx, std::move(message));
  if (handshake_payload<CompressedCertificateBody>(message))
    return handle_compressed_certificate(std::move(data), std::move(client_auth), cx, message);
  return std::unexpected(unexpected_handshake(message, {H::Certificate, H::CompressedCertificate}));
}

HandshakeState::Next ExpectCertificate::handle_message(Box, HandshakeContext& cx,
                                                       TlsMessage message) {
  // A rebuilt message must not be hashed, because the server's transcript holds the compressed one
  // and the signature check in the next state would fail.
  if (!message_in_transcript) transcript_hash_add(data.context.transcript, message.body);
  const auto* payload = handshake_payload<Tls13CertificatePayload>(message);
  if (!payload) return std::unexpected(unexpected_handshake(message, {H::Certificate}));

  // A server's Certificate always has an empty context, since it answers no request.
  if (!payload->context.empty())
    return std::unexpected(
        send_fatal_alert(cx.common, AlertDescription::DecodeError,
                         TlsError::invalid_message(InvalidMessage::Kind::InvalidCertRequest)));

  ServerCertificateInfo info;
  info.chain.reserve(payload->entries.size());
  // The certificates are copied out of message in the order sent, which leaves the end entity's
  // first.
  for (const auto& entry : payload->entries)
    info.chain.push_back(opaque_into_owned(entry.cert));
  // Only the OCSP response of the first entry is kept; those attached to later entries are
  // ignored. Testing for entries first protects front() when the list is empty.
  if (!payload->entries.empty() && payload->entries.front().status_request) {
    auto ocsp = payload->entries.front().status_request->ocsp_response.view();
    info.ocsp_response.assign(ocsp.begin(), ocsp.end());
  }
  return std::make_unique<ExpectCertificateVerify>(std::move(data), std::move(info),
                                                   std::move(client_auth));
}

HandshakeState::Next ExpectCertificateVerify::handle_message(Box, HandshakeContext& cx,
                                                             TlsMessage message) {
  auto& common = cx.common;
  const auto* verify = handshake_payload<CertificateVerifyPayload>(message);
  if (!verify) return std::unexpected(unexpected_handshake(message, {H::CertificateVerify}));

  const TlsClientConfig& config = *data.context.config;
  // The chain is judged before the signature, because a valid signature by an unaccepted key
  // proves nothing about the server's name.
  if (auto checked = verify_server_chain(common, config, data.context.server_name, server_cert);
      !checked)
    return std::unexpected(std::move(checked.error()));
  const auto& verifier = *config.server_cert_verifier;
  // This view points into server_cert.chain, so it must not be used after the chain is moved
  // below.
  const ByteSpan end_entity = server_cert.chain.front().view();

  // The signature covers the transcript up to the Certificate. CertificateVerify must therefore be
  // added only after this hash is taken, and the context string keeps a server's signature from
  // passing as a client's.
  const auto content = tls13_certificate_verify_message(kServerCertificateVerifyContext,
                                                        data.context.transcript.current_hash());
  if (auto signed_ok =
          verifier.verify_tls13_signature(content.view(), end_entity, verify->signed_content);
      !signed_ok)
    return std::unexpected(send_cert_verify_error_alert(common, std::move(signed_ok.error())));

  // Reached only when both checks have passed. The connection data and the next state share this
  // one immutable chain.
  auto peer_certificates = std::make_shared<const CertificateChain>(std::move(server_cert.chain));
  cx.data->peer_certificates = peer_certificates;
  transcript_hash_add(data.context.transcript, message.body);
  return std::make_unique<ExpectFinished>(ExpectFinishedData{
      .context = std::move(data.context),
      .client_auth = std::move(client_auth),
      .cert_verified = ServerCertVerified{},
      .sig_verified = HandshakeSignatureValid{},
      .ech_retry_configs = std::move(data.ech_retry_configs),
      .peer_certificates = std::move(peer_certificates),
  });
}

}  // namespace tarnix::tls
