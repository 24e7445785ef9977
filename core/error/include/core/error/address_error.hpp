// The error of the proxy address codec (reading an address from a buffer or a
// text, looking a name up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"

namespace tarnix::core {

class AddressError {
 public:
  // The declaration order is fixed.
  enum class Kind {
    AddressDomainInvalidEncoding,
    AddressTypeNotSupported,  // the address-type byte
    AddressParseErr,          // the text that did not parse
    AddressReadFromBuf,
    LookUp,
    Io,
  };
  using Payload = std::variant<std::monostate, std::uint8_t, std::string, base::IoError>;

  static AddressError domain_invalid_encoding() { return {Kind::AddressDomainInvalidEncoding, {}}; }
  static AddressError type_not_supported(std::uint8_t address_type) {
    return {Kind::AddressTypeNotSupported, Payload(std::in_place_type<std::uint8_t>, address_type)};
  }
  static AddressError parse_err(std::string text) {
    return {Kind::AddressParseErr, Payload(std::in_place_type<std::string>, std::move(text))};
  }
  static AddressError read_from_buf() { return {Kind::AddressReadFromBuf, {}}; }
  static AddressError look_up() { return {Kind::LookUp, {}}; }
  static AddressError io(base::IoError error) {
    return {Kind::Io, Payload(std::in_place_type<base::IoError>, std::move(error))};
  }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  std::string display() const;
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const AddressError&, const AddressError&) = default;

 private:
  AddressError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::core
