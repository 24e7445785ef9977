/*
 * Computes SHA-256 and SHA-384 digests through libcrypto's EVP interface, in one call or over a
 * running context. A context is initialised when constructed, takes bytes through update, and can
 * be read midway because current finishes a copy and leaves the original open. A libcrypto failure
 * goes to internal_fault instead of back to the caller.
 */
#include "tls/provider/hash.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tls/fault.hpp"

namespace tarnix::tls {
namespace {

const EVP_MD* message_digest(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha384 ? EVP_sha384() : EVP_sha256();
}

// SHA-2 through libcrypto fails only when it cannot allocate, which no
// handshake can recover from.
void check(bool ok, const char* what) {
  if (!ok) internal_fault(fmt::format("hash context: {} failed", what));
}

}  // namespace

std::size_t hash_output_len(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha384 ? 48 : 32;
}

// Input longer than kMaxLen is cut to it, so the copy cannot run past bytes_.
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
  // The temporary is an rvalue, so this picks move assignment and does not call itself again.
  if (this != &other) *this = HashContext(other);
  return *this;
}

HashContext::~HashContext() = default;

void HashContext::update(ByteSpan bytes) {
  check(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "update");
}

HashOutput HashContext::current() const {
  return fork().finish();
}

HashOutput HashContext::finish() && {
  std::array<std::uint8_t, HashOutput::kMaxLen> digest{};
  unsigned int len = 0;
  // libcrypto sets len to the digest's real size, 32 for SHA-256, and only that many bytes are
  // kept.
  check(EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) == 1, "final");
  return HashOutput(digest.data(), len);
}

HashOutput HashProvider::hash(ByteSpan bytes) const {
  HashContext context(algorithm_);
  context.update(bytes);
  return std::move(context).finish();
}

}  // namespace tarnix::tls
