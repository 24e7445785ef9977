// The handshake transcript: the encoded handshake messages buffered until the
// cipher suite (and with it the hash) is known, then a running hash over them.
// When the client may have to authenticate, the message bytes are kept beside
// the hash, because a TLS 1.2 CertificateVerify signs the messages themselves.
#pragma once

#include <optional>

#include "base/bytes.hpp"
#include "tls/codec/message.hpp"
#include "tls/provider/hash.hpp"

namespace tarnix::tls {

// Before the hash is known.
struct TranscriptBuffer {
  Bytes messages;
  // Set at connection start when the client has a certificate to offer.
  bool client_auth = false;
};

// Once the hash is known.
struct TranscriptHash {
  HashContext context;
  // The messages hashed so far, kept only when the buffer had client_auth set.
  std::optional<Bytes> client_auth_messages;

  HashAlgorithm algorithm() const { return context.algorithm(); }
  HashOutput current_hash() const { return context.current(); }
};

// Handshake messages and joined handshake bytes are added; other bodies are
// not part of the transcript and are ignored.
void transcript_buffer_add(TranscriptBuffer& buffer, const MessageBody& message);
void transcript_buffer_add_bytes(TranscriptBuffer& buffer, ByteSpan encoded);

// Hashes everything buffered; the bytes stay with the result only when the
// buffer's client_auth flag is set.
TranscriptHash transcript_begin_hash(TranscriptBuffer buffer, HashAlgorithm algorithm);

void transcript_hash_add(TranscriptHash& hash, const MessageBody& message);
void transcript_hash_add_bytes(TranscriptHash& hash, ByteSpan encoded);

}  // namespace tarnix::tls
