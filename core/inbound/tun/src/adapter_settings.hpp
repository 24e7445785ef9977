// The pure parts of the adapter's set-up: the prefix length behind a netmask,
// the capture routes, and the DNS commands for systemd-resolved.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::core::inbound::tun {

// The prefix length of a contiguous netmask (255.255.255.0 gives 24);
// nothing for a mask with a hole in it.
std::optional<std::uint8_t> netmask_prefix_length(const boost::asio::ip::address& netmask);

struct CaptureRoute {
  boost::asio::ip::address destination;
  std::uint8_t prefix_len = 0;
};

// The two halves of the address space of `family_of`'s family: 0.0.0.0/1 and
// 128.0.0.0/1, or ::/1 and 8000::/1.
std::vector<CaptureRoute> capture_routes(const boost::asio::ip::address& family_of);

// The resolvectl commands that give the link `name` the DNS servers and make
// it the resolver for every name ("~." routes all domains to it).
std::vector<std::vector<std::string>> link_dns_commands(
    const std::string& name, const std::vector<boost::asio::ip::address>& servers);

// Whether systemd-resolved answers on its socket and serves the calling
// thread's network namespace (the one of PID 1): resolved keys links by
// interface index, which would name some other link when asked from another
// namespace.
bool resolved_serves_this_namespace();

}  // namespace tarnix::core::inbound::tun
