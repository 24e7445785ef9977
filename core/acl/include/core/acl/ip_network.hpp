// An IP network of an IP-CIDR rule: the address exactly as written (host bits
// are kept, they decide the order of the rule list) and a prefix length.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace tarnix::core::acl {

template <std::size_t N>
struct IpNetwork {
  static constexpr std::uint8_t kMaxPrefix = N * 8;

  std::array<std::uint8_t, N> address{};  // network byte order, as written
  std::uint8_t prefix = 0;                // 0..kMaxPrefix

  // Ordered by address bytes, then by prefix length.
  friend auto operator<=>(const IpNetwork&, const IpNetwork&) = default;

  // Whether `bytes` lies between the written address masked to the prefix
  // and the written address with every host bit set.
  bool contains(const std::array<std::uint8_t, N>& bytes) const {
    std::size_t bits = prefix;
    for (std::size_t i = 0; i < N && bits > 0; ++i) {
      const unsigned take = bits >= 8 ? 8 : static_cast<unsigned>(bits);
      const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
      if ((address[i] & mask) != (bytes[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }
};

using Ipv4Network = IpNetwork<4>;
using Ipv6Network = IpNetwork<16>;

// The whole text must be one network: an IPv4 dotted quad, "/" and a decimal
// prefix length 0..32, else an IPv6 address in its standard text form (no
// scope id), "/" and 0..128. No surrounding white space, nothing left over.
std::optional<std::variant<Ipv4Network, Ipv6Network>> parse_ip_network(std::string_view text);

}  // namespace tarnix::core::acl
