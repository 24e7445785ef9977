/*
 * Turns the UDP packet errors into text. The 2022 error's display() switches on its kind, which
 * also decides what the numbers a_ and b_ mean, and the free display() visits the error variant,
 * so each type held there needs a display() of its own.
 */
#include "core/outbound/shadowsocks/udp_error.hpp"

#include <fmt/format.h>

namespace tarnix::core {

namespace {

// T - now as a signed decimal, without overflow for any two u64 values.
std::string signed_difference(std::uint64_t a, std::uint64_t b) {
  // The smaller is taken from the larger and the sign added as text: 5 and 8 give "-3", not a
  // wrapped value near 2^64.
  return a >= b ? fmt::format("{}", a - b) : fmt::format("-{}", b - a);
}

}  // namespace

std::string Udp2022Error::display() const {
  switch (kind_) {
    case Kind::PacketTooShort:
      return fmt::format("packet too short, at least {} bytes, but found {} bytes", a_, b_);
    case Kind::BadAddress:
      return fmt::format("invalid address in packet, {}",
                         std::get<AddressError>(address_).display());
    case Kind::DecryptFailed:
      return "decrypt payload error";
    case Kind::BadSocketType:
      return fmt::format("invalid socket type, expecting {:#x}, but found {:#x}", a_, b_);
    case Kind::BadTimestamp:
      return fmt::format("invalid timestamp {} - now {} = {}", a_, b_, signed_difference(a_, b_));
    case Kind::ReplayedPacket:
      return fmt::format("replayed packet id {} of server session {:#x}", b_, a_);
    case Kind::StalePacket:
      return fmt::format("packet id {} of server session {:#x} is too old", b_, a_);
  }
  return {};
}

std::string display(const ShadowsocksUdpError& error) {
  return std::visit([](const auto& e) { return e.display(); }, error);
}

}  // namespace tarnix::core
