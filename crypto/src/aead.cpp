#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "crypto/error_scope.hpp"
#include "crypto/secret.hpp"
#include "crypto/xchacha20poly1305.hpp"

namespace tarnix::crypto {
namespace {

constexpr std::size_t kChaChaNonceSize = 12;
constexpr std::size_t kXChaChaNonceSize = 24;
// HChaCha20 takes the first 16 nonce bytes; the rest follow 4 zero bytes.
constexpr std::size_t kHChaChaNonceSize = 16;

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once: a context set up with one of the built-in cipher handles
// looks the algorithm up in the provider tables, under a lock, on every
// setup, a cost every new connection would pay.
EVP_CIPHER* fetched(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

const EVP_CIPHER* cipher_for(AeadAlgorithm algorithm) {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> aes128(fetched("AES-128-GCM"));
  static const std::unique_ptr<EVP_CIPHER, CipherFree> aes256(fetched("AES-256-GCM"));
  static const std::unique_ptr<EVP_CIPHER, CipherFree> chacha(fetched("ChaCha20-Poly1305"));
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm:
      return aes128.get();
    case AeadAlgorithm::Aes256Gcm:
      return aes256.get();
    case AeadAlgorithm::ChaCha20Poly1305:
    case AeadAlgorithm::XChaCha20Poly1305:
      return chacha.get();
  }
  return nullptr;
}

// EVP counts in int. Chunks of the protocols are far smaller; a larger input
// is refused rather than truncated.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Whether the two ranges share a byte without starting at the same one: EVP
// handles exact in-place operation only.
bool overlaps_shifted(const std::uint8_t* in, std::size_t in_size, const std::uint8_t* out,
                      std::size_t out_size) {
  if (in == out || in_size == 0 || out_size == 0) return false;
  const std::less<const std::uint8_t*> before;
  return before(in, out + out_size) && before(out, in + in_size);
}

}  // namespace

std::size_t aead_key_size(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32;
}

std::size_t aead_nonce_size(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::XChaCha20Poly1305 ? kXChaChaNonceSize : kChaChaNonceSize;
}

std::expected<Aead, AeadError> Aead::create(AeadAlgorithm algorithm, base::ByteSpan key) {
  if (key.size() != aead_key_size(algorithm)) return std::unexpected(AeadError::KeyLength);
  ErrorScope errors;
  const EVP_CIPHER* cipher = cipher_for(algorithm);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || cipher == nullptr) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::bad_alloc();
  }
  Aead aead(algorithm, ctx);
  // The XChaCha20 context gets its key with each nonce; the others expand
  // theirs here, once.
  const bool xchacha = algorithm == AeadAlgorithm::XChaCha20Poly1305;
  if (xchacha) std::memcpy(aead.xchacha_key_.data(), key.data(), key.size());
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, xchacha ? nullptr : key.data(), nullptr, 1) != 1)
    throw std::bad_alloc();  // only an allocation inside the provider can fail here
  return aead;
}

Aead::Aead(Aead&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {
  xchacha_key_ = other.xchacha_key_;
  wipe(other.xchacha_key_);
}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    release();
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    xchacha_key_ = other.xchacha_key_;
    wipe(other.xchacha_key_);
  }
  return *this;
}

Aead::~Aead() {
  release();
}

void Aead::release() {
  // The context cleanses its expanded key when freed.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  wipe(xchacha_key_);
}

bool Aead::start(base::ByteSpan nonce, bool encrypt) {
  const int enc = encrypt ? 1 : 0;
  if (algorithm_ != AeadAlgorithm::XChaCha20Poly1305)
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), enc) == 1;
  std::array<std::uint8_t, 32> subkey;
  hchacha20(xchacha_key_, nonce.first<kHChaChaNonceSize>(), subkey);
  std::array<std::uint8_t, kChaChaNonceSize> inner_nonce{};
  std::memcpy(inner_nonce.data() + 4, nonce.data() + kHChaChaNonceSize,
              kXChaChaNonceSize - kHChaChaNonceSize);
  const bool ok =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, subkey.data(), inner_nonce.data(), enc) == 1;
  wipe(subkey);
  return ok;
}

std::expected<std::size_t, AeadError> Aead::seal(base::ByteSpan nonce, base::ByteSpan aad,
                                                 base::ByteSpan plain, base::MutableByteSpan out) {
  if (nonce.size() != aead_nonce_size(algorithm_)) return std::unexpected(AeadError::NonceLength);
  if (!fits_int(plain.size() + kAeadTagSize) || !fits_int(aad.size()) ||
      out.size() < plain.size() + kAeadTagSize)
    return std::unexpected(AeadError::BufferSize);
  if (overlaps_shifted(plain.data(), plain.size(), out.data(), out.size()))
    return std::unexpected(AeadError::BufferOverlap);
  int n = 0;
  int last = 0;
  const bool ok = start(nonce, true) &&
                  (aad.empty() || EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(),
                                                   static_cast<int>(aad.size())) == 1) &&
                  (plain.empty() || EVP_CipherUpdate(ctx_, out.data(), &n, plain.data(),
                                                     static_cast<int>(plain.size())) == 1) &&
                  EVP_CipherFinal_ex(ctx_, out.data() + plain.size(), &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                                      out.data() + plain.size()) == 1;
  // Sealing valid sizes fails only when the provider cannot allocate.
  if (!ok) throw std::bad_alloc();
  return plain.size() + kAeadTagSize;
}

std::expected<std::size_t, AeadError> Aead::open(base::ByteSpan nonce, base::ByteSpan aad,
                                                 base::ByteSpan sealed, base::MutableByteSpan out) {
  if (nonce.size() != aead_nonce_size(algorithm_)) return std::unexpected(AeadError::NonceLength);
  if (sealed.size() < kAeadTagSize || !fits_int(sealed.size()) || !fits_int(aad.size()))
    return std::unexpected(AeadError::BufferSize);
  const std::size_t size = sealed.size() - kAeadTagSize;
  if (out.size() < size) return std::unexpected(AeadError::BufferSize);
  if (overlaps_shifted(sealed.data(), sealed.size(), out.data(), size))
    return std::unexpected(AeadError::BufferOverlap);
  // A copy, since EVP takes the tag through a non-const pointer.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + size, kAeadTagSize);
  // A refused tag must not leave entries in the caller's error queue.
  ErrorScope errors;
  int n = 0;
  int last = 0;
  if (!start(nonce, false) ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (size != 0 &&
       EVP_CipherUpdate(ctx_, out.data(), &n, sealed.data(), static_cast<int>(size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          tag.data()) != 1)
    throw std::bad_alloc();
  if (EVP_CipherFinal_ex(ctx_, out.data() + size, &last) != 1) {
    // Unauthenticated plaintext never reaches the caller.
    wipe(out.data(), size);
    return std::unexpected(AeadError::Authentication);
  }
  return size;
}

}  // namespace tarnix::crypto
