// The bytes a client writes on a new tarmux connection before the first
// frame. No length field and no version: the server knows the number of
// route keys and reads the padding length from the token.
//
//   32        salt: random, new for every connection
//   16 x N    one identity block per route key, in route order: AES-256 of
//             the first 16 bytes of BLAKE3(next item) under the key
//             BLAKE3-derive_key(kChainIdentityContext, route key || salt);
//             the next item is the next route key, the psk for the last one
//   27        AuthToken (core/common/auth_token.hpp): key psk, this salt,
//             value = L
//   L         padding: random bytes, L = padding_min, or drawn uniformly
//             from [padding_min, padding_max] when min < max; at most 65535
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tarnix::core::tarmux {

// The derivation context of the identity blocks (22 ASCII bytes); the
// servers and relays of a route use the same text.
inline constexpr std::string_view kChainIdentityContext = "tarnix tarmux identity";
static_assert(kChainIdentityContext.size() == 22);

inline constexpr std::size_t kChainSaltSize = 32;
inline constexpr std::size_t kChainBlockSize = 16;

base::Bytes build_chain_header(const std::vector<std::string>& route, std::string_view psk,
                               std::uint32_t padding_min, std::uint32_t padding_max);

}  // namespace tarnix::core::tarmux
