/*
 * Turns the text of an IP address and port into a socket address, without name lookup. The text is
 * split first, then the port is checked, and the host is tried as IPv4 before IPv6; any failure
 * gives the same message.
 */
#include "endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>

namespace tarnix::bench {

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("bad address {:?}: want IP:PORT", text)); };
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address without brackets also parses: "::1:80" becomes
    // host "::1" and port 80.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return bad();
  }
  // inet_pton needs a terminated string, which a view into the text is not.
  std::string host_z(host);
  Endpoint ep;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  if (inet_pton(AF_INET, host_z.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    ep.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host_z.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ep.len = sizeof(sockaddr_in6);
  } else {
    return bad();
  }
  return ep;
}

}  // namespace tarnix::bench
