// The error of the Shadowsocks UDP packet codec. The Shadowsocks protocol
// error shows its Display text unchanged; Debug is for logs of our own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/address_error.hpp"

namespace tarnix::core {

class UdpPacketError {
 public:
  // The declaration order is fixed.
  enum class Kind {
    ShortForSalt,
    ShortForTag,
    BadAddress,
    DecryptFailed,
  };
  // Byte counts of a packet that is too short: the least it must have, and what it has.
  struct Short {
    std::size_t needed;
    std::size_t actual;
    friend bool operator==(const Short&, const Short&) = default;
  };
  using Payload = std::variant<std::monostate, Short, AddressError>;

  static UdpPacketError short_for_salt(std::size_t needed, std::size_t actual) {
    return {Kind::ShortForSalt, Short{needed, actual}};
  }
  static UdpPacketError short_for_tag(std::size_t needed, std::size_t actual) {
    return {Kind::ShortForTag, Short{needed, actual}};
  }
  static UdpPacketError bad_address(AddressError error) {
    return {Kind::BadAddress, Payload(std::in_place_type<AddressError>, std::move(error))};
  }
  static UdpPacketError decrypt_failed() { return {Kind::DecryptFailed, {}}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  std::string display() const;
  // ShortForSalt(32, 7), BadAddress(AddressReadFromBuf), DecryptFailed.
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const UdpPacketError&, const UdpPacketError&) = default;

 private:
  UdpPacketError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::core
