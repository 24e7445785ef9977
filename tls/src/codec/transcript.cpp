/*
 * Gathers the encoded handshake messages, first as raw bytes and then, once the hash algorithm is
 * known, as a running hash. transcript_begin_hash makes the change by hashing everything buffered
 * so far. Messages must be added in the order they were exchanged, and bodies that are not
 * handshake data add nothing.
 */
#include "tls/codec/transcript.hpp"

#include <utility>

#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

// The bytes a body contributes to the transcript, if any.
std::optional<ByteSpan> transcript_bytes(const MessageBody& message) {
  if (auto* handshake = std::get_if<HandshakeMessage>(&message)) return handshake->encoded.view();
  if (auto* joined = std::get_if<HandshakeBytes>(&message)) return joined->bytes.view();
  return std::nullopt;
}

}  // namespace

void transcript_buffer_add(TranscriptBuffer& buffer, const MessageBody& message) {
  if (auto bytes = transcript_bytes(message)) transcript_buffer_add_bytes(buffer, *bytes);
}

void transcript_buffer_add_bytes(TranscriptBuffer& buffer, ByteSpan encoded) {
  put_raw(encoded, buffer.messages);
}

TranscriptHash transcript_begin_hash(TranscriptBuffer buffer, HashAlgorithm algorithm) {
  TranscriptHash hash{HashContext(algorithm), std::nullopt};
  hash.context.update(buffer.messages);
  // This must come after the update, because the move takes the bytes away. Setting the optional
  // also tells transcript_hash_add_bytes to keep appending raw messages; without client_auth only
  // the hash remains.
  if (buffer.client_auth) hash.client_auth_messages = std::move(buffer.messages);
  return hash;
}

void transcript_hash_add(TranscriptHash& hash, const MessageBody& message) {
  if (auto bytes = transcript_bytes(message)) transcript_hash_add_bytes(hash, *bytes);
}

void transcript_hash_add_bytes(TranscriptHash& hash, ByteSpan encoded) {
  hash.context.update(encoded);
  if (hash.client_auth_messages) put_raw(encoded, *hash.client_auth_messages);
}

}  // namespace tarnix::tls
