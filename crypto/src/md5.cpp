#include "crypto/md5.hpp"

#include <openssl/evp.h>

#include <memory>
#include <new>

#include "crypto/error_scope.hpp"

namespace tarnix::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Md5Digest md5(std::initializer_list<base::ByteSpan> parts) {
  ErrorScope errors;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // MD5 is in the default provider; with it loaded these calls fail only
  // when an allocation does.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::bad_alloc();
  for (const auto& part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw std::bad_alloc();
  Md5Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) throw std::bad_alloc();
  return out;
}

}  // namespace tarnix::crypto
