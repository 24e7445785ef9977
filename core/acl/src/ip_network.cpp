#include "core/acl/ip_network.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace tarnix::core::acl {
namespace {

// "address/prefix" with the address read by inet_pton, which takes only the
// strict forms: a dotted quad without leading zeros for AF_INET, the RFC 4291
// text form without a scope id for AF_INET6.
template <std::size_t N>
std::optional<IpNetwork<N>> parse_network(std::string_view text, int family) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address_text = text.substr(0, slash);
  // inet_pton reads up to a NUL; one inside the field must not end it early.
  if (address_text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string address(address_text);
  const auto digits = text.substr(slash + 1);

  IpNetwork<N> network;
  if (inet_pton(family, address.c_str(), network.address.data()) != 1) return std::nullopt;
  // Decimal digits only (from_chars alone would also take a sign-free prefix
  // of "24x"); leading zeros are harmless.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (prefix > IpNetwork<N>::kMaxPrefix) return std::nullopt;
  network.prefix = static_cast<std::uint8_t>(prefix);
  return network;
}

}  // namespace

std::optional<std::variant<Ipv4Network, Ipv6Network>> parse_ip_network(std::string_view text) {
  if (auto v4 = parse_network<4>(text, AF_INET)) return *v4;
  if (auto v6 = parse_network<16>(text, AF_INET6)) return *v6;
  return std::nullopt;
}

}  // namespace tarnix::core::acl
