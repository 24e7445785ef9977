// Polynomials of ML-KEM: coefficients modulo q = 3329 kept in [0, q), the
// number-theoretic transform, sampling, compression and the bit packing of
// coefficients. Everything that can see secret coefficients runs the same
// instructions and touches the same memory whatever their values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnix::crypto::mlkem768::detail {

inline constexpr std::size_t kN = 256;
inline constexpr std::uint16_t kQ = 3329;
inline constexpr std::size_t kK = 3;  // module rank of ML-KEM-768

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// In place, into and out of the NTT domain (out of it including the
// division by 128).
void ntt(Poly& f);
void inverse_ntt(Poly& f);
// acc += a * b, all three in the NTT domain.
void multiply_ntt_add(Poly& acc, const Poly& a, const Poly& b);
void add(Poly& a, const Poly& b);
void subtract(Poly& a, const Poly& b);

// A polynomial with centred binomial coefficients (eta = 2) from 128 bytes.
void sample_cbd2(std::span<const std::uint8_t, 128> bytes, Poly& f);
// Rejection sampling of a uniform NTT-domain polynomial from an XOF's output.
// False when the bytes run out before 256 coefficients were accepted; the
// caller then asks the XOF for a longer output (a prefix of which is the same
// bytes) and samples again.
bool sample_ntt(std::span<const std::uint8_t> xof_output, Poly& f);

// Compress_d / Decompress_d on every coefficient, 1 <= d <= 11.
void compress(Poly& f, int d);
void decompress(Poly& f, int d);

// ByteEncode_d / ByteDecode_d: 256 coefficients of d bits each, packed from
// the least significant bit up, into 32 * d bytes. Decoding with d = 12
// reduces each value modulo q.
void byte_encode(const Poly& f, int d, std::span<std::uint8_t> out);
void byte_decode(std::span<const std::uint8_t> in, int d, Poly& f);
// Whether every 12-bit value of the 384 bytes is below q: what makes decoding
// and re-encoding give back the same bytes.
bool all_below_modulus(std::span<const std::uint8_t> encoded);

}  // namespace tarnix::crypto::mlkem768::detail
