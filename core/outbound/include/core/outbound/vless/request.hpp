// The VLESS request header the client puts in front of its data (integers
// big-endian):
//   version 0 | user id (16) | addons length 0 | command 1 (TCP) | port (2) |
//   address type (1 IPv4, 2 domain, 3 IPv6) | 4 octets, length byte + name,
//   or 16 octets
// The port comes before the address, and the type numbers are not SOCKS5's.
// 26 bytes for an IPv4 target, 38 for IPv6, 23 + n for a name of n bytes.
#pragma once

#include <expected>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "core/common/address.hpp"
#include "core/outbound/vless/user_id.hpp"

namespace tarnix::core::vless {

// The header for `target`, with no addons. A name longer than 255 bytes has
// no encoding: InvalidInput, the address codec's text.
std::expected<base::Bytes, base::IoError> encode_vless_request(const UserId& user_id,
                                                               const Address& target);

}  // namespace tarnix::core::vless
