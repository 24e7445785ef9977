/*
 * Chooses the target for a tun flow: a fake IP with a known name becomes that domain, any other
 * address stays as it is.
 */
#include "core/inbound/tun/tun_flow_target.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <utility>

namespace tarnix::core::inbound::tun {

namespace ip = boost::asio::ip;

// "example.com." becomes "example.com"; a name of dots alone becomes empty.
std::string without_trailing_dots(std::string name) {
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  return name;
}

// fake_dns may be null. A fake IP whose name is not found falls through to the plain address.
Address tun_flow_target(app::FakeDns* fake_dns, const ip::address& address, std::uint16_t port) {
  if (fake_dns && fake_dns->is_fake_ip(address)) {
    if (auto name = fake_dns->fake_ip_reverse_lookup(address))
      return Address::domain(without_trailing_dots(std::move(*name)), port);
  }
  return Address::ip(address, port);
}

ip::address unmapped_address(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace tarnix::core::inbound::tun
