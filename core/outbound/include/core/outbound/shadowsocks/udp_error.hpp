// Why a Shadowsocks UDP packet from the server was not taken. The AEAD
// family reports UdpPacketError; the 2022 family reports Udp2022Error, whose
// Display texts are the protocol's own. Every such packet is dropped and the
// association stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/error/address_error.hpp"
#include "core/error/udp_packet_error.hpp"

namespace tarnix::core {

class Udp2022Error {
 public:
  // The declaration order is fixed.
  enum class Kind {
    PacketTooShort,  // "packet too short, at least {} bytes, but found {} bytes"
    BadAddress,      // "invalid address in packet, {}"
    DecryptFailed,   // "decrypt payload error"
    BadSocketType,   // "invalid socket type, expecting {:#x}, but found {:#x}"
    BadTimestamp,    // "invalid timestamp {} - now {} = {}"
    ReplayedPacket,  // "replayed packet id {} of server session {:#x}"
    StalePacket,     // "packet id {} of server session {:#x} is too old"
  };

  static Udp2022Error packet_too_short(std::size_t needed, std::size_t found) {
    return {Kind::PacketTooShort, needed, found};
  }
  static Udp2022Error bad_address(AddressError error) {
    Udp2022Error e{Kind::BadAddress, 0, 0};
    e.address_ = std::move(error);
    return e;
  }
  static Udp2022Error decrypt_failed() { return {Kind::DecryptFailed, 0, 0}; }
  static Udp2022Error bad_socket_type(std::uint8_t expected, std::uint8_t found) {
    return {Kind::BadSocketType, expected, found};
  }
  // a = the packet's timestamp, b = now, both Unix seconds.
  static Udp2022Error bad_timestamp(std::uint64_t timestamp, std::uint64_t now) {
    return {Kind::BadTimestamp, timestamp, now};
  }
  static Udp2022Error replayed(std::uint64_t server_session, std::uint64_t packet_id) {
    return {Kind::ReplayedPacket, server_session, packet_id};
  }
  static Udp2022Error stale(std::uint64_t server_session, std::uint64_t packet_id) {
    return {Kind::StalePacket, server_session, packet_id};
  }

  Kind kind() const { return kind_; }
  // Replayed and stale packets are copies an attacker or the network can
  // send at will: the receiver skips them rather than report them.
  bool is_replay() const { return kind_ == Kind::ReplayedPacket || kind_ == Kind::StalePacket; }
  std::string display() const;

  friend bool operator==(const Udp2022Error&, const Udp2022Error&) = default;

 private:
  Udp2022Error(Kind kind, std::uint64_t a, std::uint64_t b) : kind_(kind), a_(a), b_(b) {}

  Kind kind_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::variant<std::monostate, AddressError> address_;
};

using ShadowsocksUdpError = std::variant<UdpPacketError, Udp2022Error>;

std::string display(const ShadowsocksUdpError& error);

}  // namespace tarnix::core
