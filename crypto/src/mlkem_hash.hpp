// The hash functions of ML-KEM, from libcrypto: H = SHA3-256, G = SHA3-512,
// J and PRF = SHAKE256, the matrix XOF = SHAKE128.
#pragma once

#include <initializer_list>

#include "base/bytes.hpp"

namespace tarnix::crypto::mlkem768::detail {

enum class Keccak { Sha3_256, Sha3_512, Shake128, Shake256 };

// The hash of the concatenated parts into `out`: exactly the digest length
// for SHA3, any length for SHAKE (a longer output starts with the shorter
// one).
void keccak(Keccak function, std::initializer_list<base::ByteSpan> parts,
            base::MutableByteSpan out);

}  // namespace tarnix::crypto::mlkem768::detail
