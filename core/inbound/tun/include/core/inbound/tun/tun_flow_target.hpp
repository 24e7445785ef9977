// Where a flow read from the adapter goes. The local DNS server answers names
// that are to be proxied with fake addresses, so a flow towards a fake
// address is sent to the name it stands for, which lets the routing rules and
// the outbound see the name rather than an address that means nothing
// outside this machine.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

#include "core/app/fake_dns.hpp"
#include "core/common/address.hpp"

namespace tarnix::core::inbound::tun {

// The name with every final "." removed ("name.example." -> "name.example").
std::string without_trailing_dots(std::string name);

// `ip` with `port`, or, when `ip` lies in the fake network of its family
// (network and broadcast addresses included) and a name is recorded for it,
// that name without its final dots and `port`. The lookup refreshes the
// record's lifetime. A fake address without a name stays an address.
// `fake_dns` may be null (no fake-IP state): every address stays.
Address tun_flow_target(app::FakeDns* fake_dns, const boost::asio::ip::address& ip,
                        std::uint16_t port);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// carries; any other address as it is.
boost::asio::ip::address unmapped_address(const boost::asio::ip::address& ip);

}  // namespace tarnix::core::inbound::tun
