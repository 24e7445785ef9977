// The protocol switch of a local inbound: which of TCP and UDP it serves.
#pragma once

#include <cstdint>

namespace tarnix::core::inbound {

enum class InboundMode : std::uint8_t {
  TcpOnly = 1,
  UdpOnly = 2,
  TcpAndUdp = 3,
};

// The mode of an inbound record: 2 and 3 as they are, every other value TCP only.
constexpr InboundMode inbound_mode_from_record(std::uint32_t value) {
  if (value == 2) return InboundMode::UdpOnly;
  if (value == 3) return InboundMode::TcpAndUdp;
  return InboundMode::TcpOnly;
}

constexpr bool enables_tcp(InboundMode mode) {
  return mode != InboundMode::UdpOnly;
}
constexpr bool enables_udp(InboundMode mode) {
  return mode != InboundMode::TcpOnly;
}

}  // namespace tarnix::core::inbound
