/*
 * Keeps a running HMAC-SHA1 over OpenSSL's EVP_MAC whose value can be read at any point without
 * ending it. Bytes go in through feed(), and digest() or tag() give the value so far. Copies are
 * independent, and any OpenSSL failure aborts the process.
 */
#include "core/outbound/shadowtls/tag_state.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>

namespace tarnix::core::shadowtls {

namespace {

EVP_MAC_CTX* as_ctx(void* p) {
  return static_cast<EVP_MAC_CTX*>(p);
}

// Fetched once; never freed (contexts made from it may live until exit).
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (!mac) std::abort();
  return mac;
}

}  // namespace

void TagState::Deleter::operator()(void* ctx) const {
  EVP_MAC_CTX_free(as_ctx(ctx));
}

TagState::TagState(base::ByteSpan key) : ctx_(EVP_MAC_CTX_new(hmac_algorithm())) {
  if (!ctx_) std::abort();
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty password is a valid key: hand a non-null pointer so that the
  // length, not the pointer, says so.
  static const unsigned char kNoKey = 0;
  const unsigned char* k = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(as_ctx(ctx_.get()), k, key.size(), params) != 1) std::abort();
}

TagState::TagState(const TagState& other) : ctx_(EVP_MAC_CTX_dup(as_ctx(other.ctx_.get()))) {
  if (!ctx_) std::abort();
}

TagState& TagState::operator=(const TagState& other) {
  // The copy is made in full first and then moved in, so the old context is released after the new
  // one exists.
  if (this != &other) *this = TagState(other);
  return *this;
}

TagState::~TagState() = default;

void TagState::feed(base::ByteSpan bytes) {
  // Empty input leaves an HMAC unchanged, and its span may have a null pointer.
  if (bytes.empty()) return;
  if (EVP_MAC_update(as_ctx(ctx_.get()), bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<std::uint8_t, 20> TagState::digest() const {
  // Finalising ends a context, so it is done on a duplicate and the running state can take more
  // bytes afterwards.
  std::unique_ptr<void, Deleter> copy(EVP_MAC_CTX_dup(as_ctx(ctx_.get())));
  if (!copy) std::abort();
  std::array<std::uint8_t, 20> out{};
  std::size_t len = 0;
  if (EVP_MAC_final(as_ctx(copy.get()), out.data(), &len, out.size()) != 1 || len != out.size())
    std::abort();
  return out;
}

Tag TagState::tag() const {
  const auto full = digest();
  Tag out{};
  // The tag is the first kTagLen bytes of the 20-byte digest.
  std::copy_n(full.begin(), kTagLen, out.begin());
  return out;
}

}  // namespace tarnix::core::shadowtls
