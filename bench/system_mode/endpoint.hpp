#pragma once

// An IPv4 or IPv6 socket address given on the command line as IP:PORT or
// [IPv6]:PORT.

#include <sys/socket.h>

#include <expected>
#include <string>
#include <string_view>

namespace tarnix::bench {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int family() const { return addr.ss_family; }
};

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

}  // namespace tarnix::bench
