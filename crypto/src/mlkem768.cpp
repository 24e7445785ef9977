#include "crypto/mlkem768.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "crypto/secret.hpp"
#include "mlkem_hash.hpp"
#include "mlkem_poly.hpp"

namespace tarnix::crypto::mlkem768 {
namespace {

using detail::Keccak;
using detail::keccak;
using detail::kK;
using detail::Poly;
using detail::PolyVec;

constexpr int kDu = 10;  // bits per coefficient of u in the ciphertext
constexpr int kDv = 4;   // bits per coefficient of v
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kVectorBytes = kK * kPolyBytes;  // t-hat in ek, s-hat in dk
constexpr std::size_t kUBytes = kK * 32 * kDu;
static_assert(kEncapsulationKeyLen == kVectorBytes + 32);
static_assert(kCiphertextLen == kUBytes + 32 * kDv);
static_assert(kDecapsulationKeyLen == kVectorBytes + kEncapsulationKeyLen + 32 + 32);

// Where the parts of a decapsulation key sit: s-hat, ek, H(ek), z.
constexpr std::size_t kDkEk = kVectorBytes;
constexpr std::size_t kDkHash = kDkEk + kEncapsulationKeyLen;
constexpr std::size_t kDkZ = kDkHash + 32;

using Matrix = std::array<PolyVec, kK>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// A value wiped when it goes out of scope: every intermediate that derives
// from a secret lives in one.
template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(&value, sizeof(value)); }
};

// SHAKE128 output that almost always holds the 256 accepted coefficients
// (about 473 bytes are needed on average, and five blocks of 168 give room).
constexpr std::size_t kXofOutputLen = 5 * 168;

// A-hat[i][j] = SampleNTT(rho || j || i).
void expand_matrix(base::ByteSpan rho, Matrix& a) {
  std::vector<std::uint8_t> stream(kXofOutputLen);
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) {
      const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(j),
                                              static_cast<std::uint8_t>(i)};
      // libcrypto 3.0 cannot squeeze a SHAKE twice, so when the output runs
      // out, a longer one is asked for: it starts with the same bytes.
      for (std::size_t len = kXofOutputLen;; len *= 2) {
        stream.resize(len);
        keccak(Keccak::Shake128, {rho, index}, stream);
        if (detail::sample_ntt(stream, a[i][j])) break;
      }
    }
  }
}

// SamplePolyCBD_2(PRF_2(seed, n)).
void sample_noise(base::ByteSpan seed, std::uint8_t n, Poly& f) {
  Wiped<std::array<std::uint8_t, 128>> prf;
  keccak(Keccak::Shake256, {seed, base::ByteSpan(&n, 1)}, prf.value);
  detail::sample_cbd2(prf.value, f);
}

void pke_generate(base::ByteSpan d, std::span<std::uint8_t, kEncapsulationKeyLen> ek,
                  std::span<std::uint8_t, kVectorBytes> dk_pke) {
  // (rho, sigma) = G(d || k): the rank byte keeps keys of the other parameter
  // sets apart.
  Wiped<Bytes64> g;
  const std::uint8_t rank = kK;
  keccak(Keccak::Sha3_512, {d, base::ByteSpan(&rank, 1)}, g.value);
  const base::ByteSpan rho = base::ByteSpan(g.value).first(32);
  const base::ByteSpan sigma = base::ByteSpan(g.value).subspan(32);

  Matrix a;
  expand_matrix(rho, a);
  Wiped<PolyVec> s;
  Wiped<PolyVec> e;
  std::uint8_t n = 0;
  for (auto& poly : s.value)
    sample_noise(sigma, n++, poly);
  for (auto& poly : e.value)
    sample_noise(sigma, n++, poly);
  for (auto& poly : s.value)
    detail::ntt(poly);
  for (auto& poly : e.value)
    detail::ntt(poly);

  // t-hat = A-hat s-hat + e-hat.
  for (std::size_t i = 0; i < kK; ++i) {
    Wiped<Poly> t;
    t.value = e.value[i];
    for (std::size_t j = 0; j < kK; ++j)
      detail::multiply_ntt_add(t.value, a[i][j], s.value[j]);
    detail::byte_encode(t.value, 12, ek.subspan(i * kPolyBytes, kPolyBytes));
    detail::byte_encode(s.value[i], 12, dk_pke.subspan(i * kPolyBytes, kPolyBytes));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kVectorBytes);
}

void pke_encrypt(std::span<const std::uint8_t, kEncapsulationKeyLen> ek, base::ByteSpan m,
                 base::ByteSpan r, std::span<std::uint8_t, kCiphertextLen> c) {
  PolyVec t;
  for (std::size_t i = 0; i < kK; ++i)
    detail::byte_decode(ek.subspan(i * kPolyBytes, kPolyBytes), 12, t[i]);
  Matrix a;
  expand_matrix(ek.subspan(kVectorBytes), a);

  Wiped<PolyVec> y;
  Wiped<PolyVec> e1;
  Wiped<Poly> e2;
  std::uint8_t n = 0;
  for (auto& poly : y.value)
    sample_noise(r, n++, poly);
  for (auto& poly : e1.value)
    sample_noise(r, n++, poly);
  sample_noise(r, n, e2.value);
  for (auto& poly : y.value)
    detail::ntt(poly);

  // u = NTT^-1(A-hat^T y-hat) + e1.
  Wiped<Poly> u;
  for (std::size_t i = 0; i < kK; ++i) {
    u.value = {};
    for (std::size_t j = 0; j < kK; ++j)
      detail::multiply_ntt_add(u.value, a[j][i], y.value[j]);
    detail::inverse_ntt(u.value);
    detail::add(u.value, e1.value[i]);
    detail::compress(u.value, kDu);
    detail::byte_encode(u.value, kDu, c.subspan(i * 32 * kDu, 32 * kDu));
  }

  // v = NTT^-1(t-hat^T y-hat) + e2 + Decompress_1(m).
  Wiped<Poly> v;
  Wiped<Poly> mu;
  for (std::size_t j = 0; j < kK; ++j)
    detail::multiply_ntt_add(v.value, t[j], y.value[j]);
  detail::inverse_ntt(v.value);
  detail::add(v.value, e2.value);
  detail::byte_decode(m, 1, mu.value);
  detail::decompress(mu.value, 1);
  detail::add(v.value, mu.value);
  detail::compress(v.value, kDv);
  detail::byte_encode(v.value, kDv, c.subspan(kUBytes));
}

void pke_decrypt(base::ByteSpan dk_pke, std::span<const std::uint8_t, kCiphertextLen> c,
                 std::span<std::uint8_t, 32> m) {
  // w = v - NTT^-1(s-hat^T NTT(u)).
  Wiped<Poly> product;
  Wiped<Poly> s;
  Wiped<Poly> u;
  for (std::size_t i = 0; i < kK; ++i) {
    detail::byte_decode(c.subspan(i * 32 * kDu, 32 * kDu), kDu, u.value);
    detail::decompress(u.value, kDu);
    detail::ntt(u.value);
    detail::byte_decode(dk_pke.subspan(i * kPolyBytes, kPolyBytes), 12, s.value);
    detail::multiply_ntt_add(product.value, s.value, u.value);
  }
  detail::inverse_ntt(product.value);
  Wiped<Poly> w;
  detail::byte_decode(c.subspan(kUBytes), kDv, w.value);
  detail::decompress(w.value, kDv);
  detail::subtract(w.value, product.value);
  detail::compress(w.value, 1);
  detail::byte_encode(w.value, 1, m);
}

// 0xFF when the two are equal, else 0, with no branch on the contents.
std::uint8_t equal_mask(base::ByteSpan a, base::ByteSpan b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= a[i] ^ b[i];
  std::uint32_t d = difference;
  // Hides the value from the optimiser, which could otherwise turn the
  // mask arithmetic below back into a comparison and a branch.
  asm volatile("" : "+r"(d));
  return static_cast<std::uint8_t>((d - 1) >> 8);
}

}  // namespace

DecapsulationKey::DecapsulationKey(DecapsulationKey&& other) noexcept : bytes_(other.bytes_) {
  wipe(other.bytes_);
}

DecapsulationKey& DecapsulationKey::operator=(DecapsulationKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
  }
  return *this;
}

DecapsulationKey::~DecapsulationKey() {
  wipe(bytes_);
}

KeyPair generate_key_pair_from_seeds(std::span<const std::uint8_t, kSeedLen> d,
                                     std::span<const std::uint8_t, kSeedLen> z) {
  KeyPair pair;
  const auto dk = pair.decapsulation_key.mutable_bytes();
  pke_generate(d, pair.encapsulation_key, dk.first<kVectorBytes>());
  const auto& ek = pair.encapsulation_key;
  std::copy(ek.begin(), ek.end(), dk.begin() + kDkEk);
  keccak(Keccak::Sha3_256, {ek}, dk.subspan<kDkHash, 32>());
  std::copy(z.begin(), z.end(), dk.begin() + kDkZ);
  return pair;
}

std::optional<KeyPair> generate_key_pair() {
  Wiped<Bytes64> seeds;
  if (RAND_bytes(seeds.value.data(), static_cast<int>(seeds.value.size())) != 1)
    return std::nullopt;
  const std::span<const std::uint8_t, 64> both(seeds.value);
  return generate_key_pair_from_seeds(both.first<kSeedLen>(), both.last<kSeedLen>());
}

std::optional<Encapsulation> encapsulate_with_message(
    std::span<const std::uint8_t, kEncapsulationKeyLen> ek,
    std::span<const std::uint8_t, kSeedLen> m) {
  // A key whose coefficients are not all below q would not survive decoding
  // and re-encoding; such a key is refused rather than silently reduced.
  if (!detail::all_below_modulus(ek.first<kVectorBytes>())) return std::nullopt;
  Bytes32 ek_hash;
  keccak(Keccak::Sha3_256, {ek}, ek_hash);
  // (K, r) = G(m || H(ek)).
  Wiped<Bytes64> kr;
  keccak(Keccak::Sha3_512, {m, ek_hash}, kr.value);
  std::optional<Encapsulation> out(std::in_place);
  std::copy_n(kr.value.begin(), kSharedSecretLen, out->shared_secret.begin());
  pke_encrypt(ek, m, base::ByteSpan(kr.value).subspan(32), out->ciphertext);
  return out;
}

std::optional<Encapsulation> encapsulate(std::span<const std::uint8_t, kEncapsulationKeyLen> ek) {
  Wiped<Bytes32> m;
  if (RAND_bytes(m.value.data(), static_cast<int>(m.value.size())) != 1) return std::nullopt;
  return encapsulate_with_message(ek, m.value);
}

SharedSecret decapsulate(const DecapsulationKey& dk,
                         std::span<const std::uint8_t, kCiphertextLen> c) {
  const auto key = dk.bytes();
  Wiped<Bytes32> m;
  pke_decrypt(key.first<kVectorBytes>(), c, m.value);
  // (K', r') = G(m' || h).
  Wiped<Bytes64> kr;
  keccak(Keccak::Sha3_512, {m.value, key.subspan<kDkHash, 32>()}, kr.value);
  // The implicit-rejection secret J(z || c), computed whether or not it is
  // used.
  Wiped<SharedSecret> rejection;
  keccak(Keccak::Shake256, {key.subspan<kDkZ, 32>(), c}, rejection.value);
  Wiped<Ciphertext> reencrypted;
  pke_encrypt(key.subspan<kDkEk, kEncapsulationKeyLen>(), m.value,
              base::ByteSpan(kr.value).subspan(32), reencrypted.value);

  const std::uint8_t keep = equal_mask(c, reencrypted.value);
  SharedSecret secret;
  for (std::size_t i = 0; i < kSharedSecretLen; ++i)
    secret[i] = static_cast<std::uint8_t>((kr.value[i] & keep) | (rejection.value[i] & ~keep));
  return secret;
}

}  // namespace tarnix::crypto::mlkem768
