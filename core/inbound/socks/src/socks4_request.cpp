// g++ 12 follows the payload variant of Socks4Error through its inlined
// moves and takes the inactive alternatives for uninitialised reads: a false
// report, made where the error's header defines the moves, so the warning is
// off for the whole file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/inbound/socks/socks4_request.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <string>

#include "base/utf8.hpp"

namespace tarnix::core::inbound::socks {

namespace {

constexpr std::size_t kHeaderSize = 8;  // VN, CD, DSTPORT, DSTIP

// The bytes before the next 00 and the position after it; nothing when no
// 00 has arrived yet.
std::optional<std::pair<base::ByteSpan, std::size_t>> until_nul(base::ByteSpan data,
                                                                std::size_t from) {
  const auto rest = data.subspan(from);
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (nul == rest.end()) return std::nullopt;
  const auto length = static_cast<std::size_t>(nul - rest.begin());
  return std::pair{rest.first(length), from + length + 1};
}

}  // namespace

std::expected<std::optional<Socks4Request>, Socks4Error> parse_socks4_request(base::ByteSpan data) {
  if (data.size() < kHeaderSize) return std::nullopt;
  base::ByteReader header(data.first(kHeaderSize));
  const std::uint8_t version = *header.u8();
  const std::uint8_t command = *header.u8();
  const std::uint16_t port = *header.u16_be();
  const auto ip = *header.bytes(4);
  if (version != 0x04) return std::unexpected(Socks4Error::unsupported_socks_version(version));
  if (command != kSocks4Connect && command != kSocks4Bind)
    return std::unexpected(Socks4Error::unsupported_command(command));

  const auto user_id = until_nul(data, kHeaderSize);
  if (!user_id) return std::nullopt;
  // 0.0.0.x with x != 0 announces a host name after the user id.
  const bool socks4a = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
  if (!socks4a) {
    boost::asio::ip::address_v4::bytes_type octets;
    std::copy(ip.begin(), ip.end(), octets.begin());
    return Socks4Request{.command = command,
                         .target = Address::ip(boost::asio::ip::address_v4(octets), port),
                         .size = user_id->second};
  }
  const auto host = until_nul(data, user_id->second);
  if (!host) return std::nullopt;
  if (!base::is_valid_utf8(host->first))
    return std::unexpected(Socks4Error::address_host_invalid_encoding());
  return Socks4Request{.command = command,
                       .target = Address::domain(std::string(base::as_text(host->first)), port),
                       .size = host->second};
}

std::array<std::uint8_t, 8> socks4_reply(Socks4Reply reply) {
  return {0x00, reply.to_byte(), 0, 0, 0, 0, 0, 0};
}

Socks4Reply socks4_connect_failure_reply(const base::IoError& error) {
  switch (error.kind()) {
    case base::IoKind::ConnectionRefused:
    case base::IoKind::ConnectionAborted:
      return Socks4Reply::Kind::RequestRejectedCannotConnect;
    default:
      return Socks4Reply::Kind::RequestRejectedOrFailed;
  }
}

}  // namespace tarnix::core::inbound::socks
