// QUIC header protection (RFC 9001 5.4): a five-byte mask from a sample of
// the protected payload hides the low bits of the first byte and the packet
// number bytes.
#include <openssl/evp.h>

#include <array>
#include <new>
#include <utility>

#include "crypto/error_scope.hpp"
#include "quic_keys_contexts.hpp"
#include "tls/fault.hpp"
#include "tls/keys/quic_keys.hpp"

namespace tarnix::tls {
namespace detail {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

const EVP_CIPHER* chacha20() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr));
  return cipher.get();
}

}  // namespace

QuicMaskContext::QuicMaskContext(AeadCipher cipher, base::ByteSpan key) {
  if (cipher != AeadCipher::ChaCha20Poly1305) {
    const std::size_t expected = cipher == AeadCipher::Aes128Gcm ? 16 : 32;
    auto aes = key.size() == expected ? crypto::AesBlockCipher::create(key)
                                      : std::unexpected(crypto::AesBlockError::KeyLength);
    if (!aes) internal_fault("QUIC header key of the wrong length");
    aes_.emplace(std::move(*aes));
    return;
  }
  if (key.size() != 32) internal_fault("QUIC header key of the wrong length");
  crypto::ErrorScope errors;
  chacha_ = EVP_CIPHER_CTX_new();
  if (chacha_ == nullptr || chacha20() == nullptr ||
      EVP_EncryptInit_ex(chacha_, chacha20(), nullptr, key.data(), nullptr) != 1)
    throw std::bad_alloc();
}

QuicMaskContext::~QuicMaskContext() {
  // Freeing the context cleanses the key it holds.
  EVP_CIPHER_CTX_free(chacha_);
}

QuicHeaderMask QuicMaskContext::mask(std::span<const std::uint8_t, kQuicSampleLen> sample) {
  QuicHeaderMask out{};
  if (aes_) {
    std::array<std::uint8_t, crypto::kAesBlockSize> block;
    aes_->encrypt(sample, block);
    std::copy_n(block.begin(), out.size(), out.begin());
    return out;
  }
  // libcrypto's ChaCha20 IV is the 32-bit block counter (little-endian)
  // followed by the 96-bit nonce: exactly the sample's layout. The keystream
  // is what encrypting zeros gives.
  crypto::ErrorScope errors;
  int n = 0;
  if (EVP_EncryptInit_ex(chacha_, nullptr, nullptr, nullptr, sample.data()) != 1 ||
      EVP_EncryptUpdate(chacha_, out.data(), &n, out.data(), static_cast<int>(out.size())) != 1)
    throw std::bad_alloc();
  return out;
}

}  // namespace detail

QuicHeaderKey::QuicHeaderKey(std::unique_ptr<detail::QuicMaskContext> context)
    : context_(std::move(context)) {}
QuicHeaderKey::QuicHeaderKey(QuicHeaderKey&&) noexcept = default;
QuicHeaderKey& QuicHeaderKey::operator=(QuicHeaderKey&&) noexcept = default;
QuicHeaderKey::~QuicHeaderKey() = default;

std::expected<QuicHeaderMask, TlsError> QuicHeaderKey::mask(base::ByteSpan sample) {
  if (sample.size() != kQuicSampleLen)
    return std::unexpected(TlsError::general("sample of invalid length"));
  return context_->mask(sample.first<kQuicSampleLen>());
}

std::expected<void, TlsError> QuicHeaderKey::apply(base::ByteSpan sample, std::uint8_t& first,
                                                   base::MutableByteSpan packet_number,
                                                   bool protecting) {
  auto mask = this->mask(sample);
  if (!mask) return std::unexpected(std::move(mask.error()));
  if (packet_number.size() > 4) return std::unexpected(TlsError::general("packet number too long"));

  const bool long_header = (first & 0x80) != 0;
  const std::uint8_t bits = long_header ? 0x0f : 0x1f;
  // The length bits are read where they are in the clear: before masking
  // when protecting, after unmasking when removing protection.
  if (protecting) {
    const std::size_t len = (first & 0x03) + 1u;
    first ^= (*mask)[0] & bits;
    packet_number = packet_number.first(std::min(len, packet_number.size()));
  } else {
    first ^= (*mask)[0] & bits;
    const std::size_t len = (first & 0x03) + 1u;
    packet_number = packet_number.first(std::min(len, packet_number.size()));
  }
  for (std::size_t i = 0; i < packet_number.size(); ++i)
    packet_number[i] ^= (*mask)[1 + i];
  return {};
}

std::expected<void, TlsError> QuicHeaderKey::encrypt_in_place(base::ByteSpan sample,
                                                              std::uint8_t& first,
                                                              base::MutableByteSpan packet_number) {
  return apply(sample, first, packet_number, true);
}

std::expected<void, TlsError> QuicHeaderKey::decrypt_in_place(base::ByteSpan sample,
                                                              std::uint8_t& first,
                                                              base::MutableByteSpan packet_number) {
  return apply(sample, first, packet_number, false);
}

}  // namespace tarnix::tls
