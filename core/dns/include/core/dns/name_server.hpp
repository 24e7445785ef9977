// The name servers of a resolver and the texts of the configuration that name
// them:
//   "1.2.3.4", "2001:db8::1"            plain DNS over UDP, port 53
//   "1.2.3.4:5353", "[2001:db8::1]:53"  plain DNS over UDP, that port
//   "dot://1.2.3.4:853#dns.example"     DNS over TLS ("dots" alike)
//   "doh://1.2.3.4:443#dns.example"     DNS over HTTPS ("dohs" alike)
//   "alidns", "ali_tls"                 the preset provider over UDP or TLS
// A URL needs an IP host written as such (a name would need a resolver to
// reach the resolver), an explicit port and a fragment, which is the TLS
// server name and may be empty. Plain servers are trusted to say that a name
// does not exist; secure ones are not.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::core::dns {

enum class DnsTransport { Udp, Tls, Https };

struct NameServerEntry {
  boost::asio::ip::address ip;
  std::uint16_t port = 53;
  DnsTransport transport = DnsTransport::Udp;
  // For Tls and Https: the name the server's certificate must carry.
  std::optional<std::string> tls_server_name;
  // Whether "no such name" and "no records" answers of this server are
  // final; otherwise the resolver asks its next server.
  bool trust_negative_responses = true;

  friend bool operator==(const NameServerEntry&, const NameServerEntry&) = default;
};

// "udp", "tls", "https".
std::string_view transport_name(DnsTransport transport);

// A server's socket address written "a.b.c.d:port" or "[v6]:port" (decimal
// port; scoped IPv6 forms are refused).
std::optional<boost::asio::ip::udp::endpoint> parse_server_socket_address(std::string_view text);
// The same, or an IPv4 or IPv6 address alone, which gets port 53.
std::optional<boost::asio::ip::udp::endpoint> parse_server_address(std::string_view text);

// The server a configuration text names, or nothing for a text of no known
// form (callers skip those silently).
std::optional<NameServerEntry> parse_name_server(std::string_view text);

}  // namespace tarnix::core::dns
