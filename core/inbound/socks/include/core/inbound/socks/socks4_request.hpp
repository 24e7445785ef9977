// The SOCKS4 request and its SOCKS4a form, read from the bytes a client sent
// so far:
//
//   VN 04 | CD 01 CONNECT, 02 BIND | DSTPORT 2 | DSTIP 4 | USERID... 00
//   SOCKS4a: DSTIP 0.0.0.x with x != 0, then HOST... 00 (UTF-8)
//
// The user id is read and ignored. The reply is always eight bytes:
// 00 CD 00 00 00 00 00 00.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/error/socks4_error.hpp"

namespace tarnix::core::inbound::socks {

inline constexpr std::uint8_t kSocks4Connect = 0x01;
inline constexpr std::uint8_t kSocks4Bind = 0x02;

// The longest request taken, user id and host name included. Real clients
// send a few dozen bytes; a client that streams a user id without end is
// turned away rather than buffered.
inline constexpr std::size_t kMaxSocks4Request = 8192;

struct Socks4Request {
  std::uint8_t command = kSocks4Connect;
  Address target;
  // Bytes of the request; what follows them is the client's payload.
  std::size_t size = 0;
};

// The request at the start of `data`; nothing while it is incomplete. Errors:
// a version other than 04, a command other than 01 and 02 (both once the
// first eight bytes are in), a host name that is not UTF-8.
std::expected<std::optional<Socks4Request>, Socks4Error> parse_socks4_request(base::ByteSpan data);

std::array<std::uint8_t, 8> socks4_reply(Socks4Reply reply);

// The result code of a CONNECT whose connect failed: refused or aborted
// connections 5c, every other failure 5b.
Socks4Reply socks4_connect_failure_reply(const base::IoError& error);

}  // namespace tarnix::core::inbound::socks
