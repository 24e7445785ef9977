// What a HelloRetryRequest does to the transcript, and the ECH acceptance
// signal it may carry.
#include <utility>

#include "crypto/secret.hpp"
#include "tls/keys/key_schedule.hpp"

namespace tarnix::tls {

// Replaces the whole history with one message. The digest of everything hashed so far becomes the
// body of a message-hash handshake message, the new buffer's only content, so a 32-byte digest
// gives 36 bytes with its four-byte header.
TranscriptBuffer transcript_rollup_for_retry(TranscriptHash running) {
  // Only the fact that client-auth messages were being kept carries over; the messages themselves
  // are replaced by the rolled-up one.
  const bool client_auth = running.client_auth_messages.has_value();
  const HashOutput hash = std::move(running.context).finish();
  TranscriptBuffer rolled{{}, client_auth};
  encode_handshake_message(
      MessageHashPayload{OpaqueBytes::owned(Bytes(hash.view().begin(), hash.view().end()))},
      rolled.messages);
  return rolled;
}

std::expected<bool, TlsError> confirm_retry_ech_acceptance(TlsCommonState& common,
                                                           const TranscriptBuffer& inner_transcript,
                                                           const HelloRetryRequest& hrr,
                                                           const Tls13CipherSuite& suite,
                                                           base::ByteSpan inner_random) {
  const auto& payload = hrr.extensions.encrypted_client_hello;
  // No extension is an ordinary rejection, while one of the wrong size ends the handshake with an
  // alert.
  if (!payload) return false;
  if (payload->size() != EchConfirmation{}.size())
    return std::unexpected(send_fatal_alert(
        common, AlertDescription::DecodeError,
        TlsError::peer_misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch)));

  const HashAlgorithm algorithm = suite.common.hash->algorithm();
  TranscriptHash inner = transcript_begin_hash(inner_transcript, algorithm);
  TranscriptHash rolled =
      transcript_begin_hash(transcript_rollup_for_retry(std::move(inner)), algorithm);
  Bytes encoded_hrr;
  // The signal cannot cover itself, so ECH hashes the retry request with those bytes zeroed, hence
  // the special encoding.
  encode_handshake_message(hrr, encoded_hrr, EncodingMode::hrr_confirmation());
  transcript_hash_add_bytes(rolled, encoded_hrr);

  const EchConfirmation confirmation = ech_confirmation(
      *suite.hkdf, inner_random, "hrr ech accept confirmation", rolled.current_hash().view());
  // A mismatch yields false, not an error.
  return crypto::equal_secret(confirmation, payload->view());
}

}  // namespace tarnix::tls
