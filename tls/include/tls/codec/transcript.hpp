// The handshake transcript: the encoded handshake messages buffered until the
// cipher suite (and with it the hash) is known, then a running hash over them.
// When the client may have to authenticate, the message bytes are kept beside
// the hash, because a TLS 1.2 CertificateVerify signs the messages themselves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "tls/codec/message.hpp"

struct evp_md_ctx_st;

namespace tarnix::tls {

enum class HashAlgorithm : std::uint8_t { Sha256, Sha384 };

std::size_t hash_output_len(HashAlgorithm algorithm);

// A digest of at most 64 bytes.
class HashOutput {
 public:
  static constexpr std::size_t kMaxLen = 64;

  HashOutput() = default;
  HashOutput(const std::uint8_t* bytes, std::size_t len);

  ByteSpan view() const { return ByteSpan(bytes_.data(), len_); }
  std::size_t size() const { return len_; }

  friend bool operator==(const HashOutput& a, const HashOutput& b) {
    return std::ranges::equal(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, kMaxLen> bytes_{};
  std::size_t len_ = 0;
};

// A running hash. Copying it forks the state, so a hash can be taken over a
// prefix and continued.
class HashContext {
 public:
  explicit HashContext(HashAlgorithm algorithm);
  HashContext(const HashContext& other);
  HashContext& operator=(const HashContext& other);
  HashContext(HashContext&&) noexcept = default;
  HashContext& operator=(HashContext&&) noexcept = default;
  ~HashContext();

  HashAlgorithm algorithm() const { return algorithm_; }
  void update(ByteSpan bytes);
  // The hash of everything fed so far; the context goes on.
  HashOutput current() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };

  HashAlgorithm algorithm_;
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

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
