// One local inbound of a core run, as Start lists them for the run mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnix::core::inbound {

struct InboundSpec {
  // "dns", "socks", "http", "tun" or "redir", compared byte for byte.
  std::string tag;
  // An IP address without port; an IPv6 address in brackets.
  std::optional<std::string> listen;
  // The TUN driver library's full path.
  std::optional<std::string> path;
  std::optional<std::uint16_t> port;
  // Read as an InboundMode: 2 and 3 as they are, anything else TCP only.
  std::uint32_t mode = 1;

  friend bool operator==(const InboundSpec&, const InboundSpec&) = default;
};

}  // namespace tarnix::core::inbound
