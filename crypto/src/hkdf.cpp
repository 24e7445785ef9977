#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <new>

#include "crypto/secret.hpp"
#include "error_scope.hpp"

namespace tarnix::crypto {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetched once: a fetch looks the algorithm up in the provider tables under
// a lock, and the fetched object is shared safely between threads.
EVP_KDF* hkdf_algorithm() {
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

}  // namespace

std::expected<void, HkdfError> hkdf(HkdfHash hash, base::ByteSpan ikm, base::ByteSpan salt,
                                    base::ByteSpan info, base::MutableByteSpan out) {
  const std::size_t hash_len = hash == HkdfHash::Sha1 ? 20 : 32;
  if (out.empty() || out.size() > 255 * hash_len) return std::unexpected(HkdfError::OutputLength);
  detail::ErrorScope errors;
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) throw std::bad_alloc();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) throw std::bad_alloc();

  // HMAC pads a short key with zeros, so the RFC's default salt of
  // hash-length zeros and an empty salt give the same extraction.
  static const std::array<std::uint8_t, 1> kNothing{};
  auto octets = [](const char* name, base::ByteSpan bytes) {
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<std::uint8_t*>(bytes.empty() ? kNothing.data() : bytes.data()),
        bytes.size());
  };
  char digest[] = "SHA1";
  char digest256[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 hash == HkdfHash::Sha1 ? digest : digest256, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    wipe(out);
    throw std::bad_alloc();  // sizes are checked above; only an allocation can fail
  }
  return {};
}

}  // namespace tarnix::crypto
