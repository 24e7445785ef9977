#include "mlkem_poly.hpp"

namespace tarnix::crypto::mlkem768::detail {
namespace {

// x in [0, 2q) to [0, q): the subtraction's borrow becomes a mask, so no
// branch depends on x.
constexpr std::uint16_t reduce_once(std::uint32_t x) {
  std::uint32_t r = x - kQ;
  r += (0u - (r >> 31)) & kQ;
  return static_cast<std::uint16_t>(r);
}

// x mod q for x < 2^32 (Barrett): the estimate floor(x * floor(2^32 / q) /
// 2^32) is the quotient or one less, so one conditional subtraction is left.
constexpr std::uint16_t reduce(std::uint32_t x) {
  constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 32) / kQ;
  const auto quotient = static_cast<std::uint32_t>((x * kBarrett) >> 32);
  return reduce_once(x - quotient * kQ);
}

constexpr std::uint16_t multiply(std::uint16_t a, std::uint16_t b) {
  return reduce(std::uint32_t{a} * b);
}

constexpr std::uint16_t power(std::uint16_t base, unsigned exponent) {
  std::uint16_t result = 1;
  for (unsigned i = 0; i < exponent; ++i)
    result = multiply(result, base);
  return result;
}

constexpr unsigned bit_reverse7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b)
    r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// 17 is a primitive 256th root of unity modulo q.
constexpr std::uint16_t kZeta = 17;
// 128^-1 mod q, the scaling of the inverse transform.
constexpr std::uint16_t kInverse128 = 3303;
static_assert(multiply(kInverse128, 128) == 1);
static_assert(power(kZeta, 128) == kQ - 1);

// zeta^BitRev7(i): the twiddle factors of the transform's layers.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> table{};
  for (unsigned i = 0; i < 128; ++i)
    table[i] = power(kZeta, bit_reverse7(i));
  return table;
}();

// zeta^(2 BitRev7(i) + 1): the moduli X^2 - gamma of the degree-one products.
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> table{};
  for (unsigned i = 0; i < 128; ++i)
    table[i] = power(kZeta, 2 * bit_reverse7(i) + 1);
  return table;
}();

// round(2^d x / q) mod 2^d. Division by q is a multiplication by
// ceil(2^33 / q) and a shift, exact for every numerator below 2^23, so the
// time does not depend on x whatever the compiler makes of a division.
constexpr std::uint16_t compress_value(std::uint16_t x, int d) {
  constexpr std::uint64_t kReciprocal = ((std::uint64_t{1} << 33) + kQ - 1) / kQ;
  const std::uint64_t numerator = (std::uint64_t{x} << d) + kQ / 2;
  const auto quotient = static_cast<std::uint32_t>((numerator * kReciprocal) >> 33);
  return static_cast<std::uint16_t>(quotient & ((1u << d) - 1));
}

// round(q y / 2^d).
constexpr std::uint16_t decompress_value(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// The multiplication form of compression equals rounding with exact rational
// arithmetic for every coefficient and every width used.
constexpr bool compression_is_exact() {
  for (int d = 1; d <= 11; ++d) {
    for (std::uint32_t x = 0; x < kQ; ++x) {
      // round(a / q) with q odd is floor((2a + q) / 2q).
      const std::uint32_t exact = (((x << d) * 2 + kQ) / (2 * kQ)) & ((1u << d) - 1);
      if (compress_value(static_cast<std::uint16_t>(x), d) != exact) return false;
    }
  }
  return true;
}
static_assert(compression_is_exact());

}  // namespace

void ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = multiply(zeta, f[j + len]);
        f[j + len] = reduce_once(std::uint32_t{f[j]} + kQ - t);
        f[j] = reduce_once(std::uint32_t{f[j]} + t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = reduce_once(std::uint32_t{t} + f[j + len]);
        f[j + len] = multiply(zeta, reduce_once(std::uint32_t{f[j + len]} + kQ - t));
      }
    }
  }
  for (auto& c : f)
    c = multiply(c, kInverse128);
}

void multiply_ntt_add(Poly& acc, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1];
    const std::uint32_t b0 = b[2 * i], b1 = b[2 * i + 1];
    // (a0 + a1 X)(b0 + b1 X) modulo X^2 - gamma; both sums stay below 2^25.
    const std::uint16_t c0 = reduce(a0 * b0 + std::uint32_t{reduce(a1 * b1)} * kGammas[i]);
    const std::uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = reduce_once(std::uint32_t{acc[2 * i]} + c0);
    acc[2 * i + 1] = reduce_once(std::uint32_t{acc[2 * i + 1]} + c1);
  }
}

void add(Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; ++i)
    a[i] = reduce_once(std::uint32_t{a[i]} + b[i]);
}

void subtract(Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; ++i)
    a[i] = reduce_once(std::uint32_t{a[i]} + kQ - b[i]);
}

void sample_cbd2(std::span<const std::uint8_t, 128> bytes, Poly& f) {
  // Each nibble gives one coefficient: (b0 + b1) - (b2 + b3).
  for (std::size_t i = 0; i < 128; ++i) {
    for (unsigned half = 0; half < 2; ++half) {
      const unsigned nibble = (bytes[i] >> (4 * half)) & 0xF;
      const unsigned x = (nibble & 1) + ((nibble >> 1) & 1);
      const unsigned y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
      f[2 * i + half] = reduce_once(x + kQ - y);
    }
  }
}

bool sample_ntt(std::span<const std::uint8_t> xof_output, Poly& f) {
  // The matrix is public, so rejecting out-of-range values may branch.
  std::size_t j = 0;
  for (std::size_t pos = 0; pos + 3 <= xof_output.size() && j < kN; pos += 3) {
    const unsigned c0 = xof_output[pos], c1 = xof_output[pos + 1], c2 = xof_output[pos + 2];
    const unsigned d1 = c0 | ((c1 & 0xF) << 8);
    const unsigned d2 = (c1 >> 4) | (c2 << 4);
    if (d1 < kQ) f[j++] = static_cast<std::uint16_t>(d1);
    if (d2 < kQ && j < kN) f[j++] = static_cast<std::uint16_t>(d2);
  }
  return j == kN;
}

void compress(Poly& f, int d) {
  for (auto& c : f)
    c = compress_value(c, d);
}

void decompress(Poly& f, int d) {
  for (auto& c : f)
    c = decompress_value(c, d);
}

void byte_encode(const Poly& f, int d, std::span<std::uint8_t> out) {
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t pos = 0;
  for (const std::uint16_t c : f) {
    bits |= std::uint32_t{c} << held;
    held += d;
    while (held >= 8) {
      out[pos++] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      held -= 8;
    }
  }
}

void byte_decode(std::span<const std::uint8_t> in, int d, Poly& f) {
  const std::uint32_t mask = (1u << d) - 1;
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t pos = 0;
  for (auto& c : f) {
    while (held < d) {
      bits |= std::uint32_t{in[pos++]} << held;
      held += 8;
    }
    const std::uint32_t value = bits & mask;
    // Twelve-bit values reach 4095 < 2q.
    c = d == 12 ? reduce_once(value) : static_cast<std::uint16_t>(value);
    bits >>= d;
    held -= d;
  }
}

bool all_below_modulus(std::span<const std::uint8_t> encoded) {
  // Public data (an encapsulation key), so an early return is fine.
  for (std::size_t pos = 0; pos + 3 <= encoded.size(); pos += 3) {
    const unsigned c0 = encoded[pos], c1 = encoded[pos + 1], c2 = encoded[pos + 2];
    if ((c0 | ((c1 & 0xF) << 8)) >= kQ || ((c1 >> 4) | (c2 << 4)) >= kQ) return false;
  }
  return true;
}

}  // namespace tarnix::crypto::mlkem768::detail
