#include "mlkem_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

#include "crypto/error_scope.hpp"

namespace tarnix::crypto::mlkem768::detail {
namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using FetchedMd = std::unique_ptr<EVP_MD, MdFree>;

// Fetched once: naming a digest at each initialisation would look it up in
// the provider tables under a lock, and one key generation hashes 17 times.
const EVP_MD* algorithm(Keccak function) {
  static const std::array<FetchedMd, 4> fetched{
      FetchedMd(EVP_MD_fetch(nullptr, "SHA3-256", nullptr)),
      FetchedMd(EVP_MD_fetch(nullptr, "SHA3-512", nullptr)),
      FetchedMd(EVP_MD_fetch(nullptr, "SHAKE128", nullptr)),
      FetchedMd(EVP_MD_fetch(nullptr, "SHAKE256", nullptr)),
  };
  const EVP_MD* md = fetched[static_cast<std::size_t>(function)].get();
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

void keccak(Keccak function, std::initializer_list<base::ByteSpan> parts,
            base::MutableByteSpan out) {
  crypto::ErrorScope errors;
  // A context per call: freeing it clears the sponge state, which holds
  // secrets for most of the calls.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), algorithm(function), nullptr) != 1)
    throw std::bad_alloc();
  for (const base::ByteSpan part : parts)
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      throw std::bad_alloc();
  const bool xof = function == Keccak::Shake128 || function == Keccak::Shake256;
  // Only an allocation inside the provider can fail here.
  if (xof) {
    if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) throw std::bad_alloc();
  } else {
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &written) != 1) throw std::bad_alloc();
  }
}

}  // namespace tarnix::crypto::mlkem768::detail
