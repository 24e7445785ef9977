#include "tls/codec/transcript.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "tls/codec/wire_writer.hpp"
#include "tls/fault.hpp"

namespace tarnix::tls {
namespace {

const EVP_MD* message_digest(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha384 ? EVP_sha384() : EVP_sha256();
}

// SHA-2 through libcrypto fails only when it cannot allocate, which the
// handshake cannot recover from.
void check(bool ok, const char* what) {
  if (!ok) internal_fault(fmt::format("transcript hash: {} failed", what));
}

// The bytes a body contributes to the transcript, if any.
std::optional<ByteSpan> transcript_bytes(const MessageBody& message) {
  if (auto* handshake = std::get_if<HandshakeMessage>(&message)) return handshake->encoded.view();
  if (auto* joined = std::get_if<HandshakeBytes>(&message)) return joined->bytes.view();
  return std::nullopt;
}

}  // namespace

std::size_t hash_output_len(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha384 ? 48 : 32;
}

HashOutput::HashOutput(const std::uint8_t* bytes, std::size_t len) : len_(std::min(len, kMaxLen)) {
  std::copy_n(bytes, len_, bytes_.begin());
}

void HashContext::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

HashContext::HashContext(HashAlgorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  check(ctx_ && EVP_DigestInit_ex(ctx_.get(), message_digest(algorithm), nullptr) == 1, "init");
}

HashContext::HashContext(const HashContext& other)
    : algorithm_(other.algorithm_), ctx_(EVP_MD_CTX_new()) {
  check(ctx_ && EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) == 1, "copy");
}

HashContext& HashContext::operator=(const HashContext& other) {
  if (this != &other) *this = HashContext(other);
  return *this;
}

HashContext::~HashContext() = default;

void HashContext::update(ByteSpan bytes) {
  check(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "update");
}

HashOutput HashContext::current() const {
  HashContext fork(*this);
  std::array<std::uint8_t, HashOutput::kMaxLen> digest{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(fork.ctx_.get(), digest.data(), &len) == 1, "final");
  return HashOutput(digest.data(), len);
}

void transcript_buffer_add(TranscriptBuffer& buffer, const MessageBody& message) {
  if (auto bytes = transcript_bytes(message)) transcript_buffer_add_bytes(buffer, *bytes);
}

void transcript_buffer_add_bytes(TranscriptBuffer& buffer, ByteSpan encoded) {
  put_raw(encoded, buffer.messages);
}

TranscriptHash transcript_begin_hash(TranscriptBuffer buffer, HashAlgorithm algorithm) {
  TranscriptHash hash{HashContext(algorithm), std::nullopt};
  hash.context.update(buffer.messages);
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
