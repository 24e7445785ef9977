/*
 * Renders a TcpError as readable text, with kind_ choosing the wording and deciding what the
 * numbers in a_ and b_ mean.
 */
#include "core/outbound/shadowsocks/tcp_error.hpp"

#include <fmt/format.h>

namespace tarnix::core::shadowsocks {

std::string TcpError::display() const {
  switch (kind_) {
    case Kind::DecryptData:
      return "decrypt data failed";
    case Kind::DecryptLength:
      return "decrypt length failed";
    case Kind::LengthTooLarge:
      return fmt::format(
          "buffer size too large ({:#x}), AEAD encryption protocol requires buffer to be smaller "
          "than 0x3FFF, the higher two bits must be set to zero",
          a_);
    case Kind::DecryptHeader:
      return "decrypt header chunk failed";
    case Kind::StreamType:
      return fmt::format("invalid stream type, expecting {:#x}, but found {:#x}", a_, b_);
    case Kind::Timestamp: {
      // b_ carries the signed local time in unsigned form, and the cast restores it. With a_ = 100
      // and now = 130 the message ends in "100 - now 130 = -30".
      const auto now = static_cast<std::int64_t>(b_);
      // The difference wraps like the u64 arithmetic it stands for; real
      // times are far from the wrap.
      const auto diff = static_cast<std::int64_t>(a_ - static_cast<std::uint64_t>(now));
      return fmt::format("invalid timestamp {} - now {} = {}", a_, now, diff);
    }
    case Kind::UnmatchedSalt:
      return "received TCP response header with unmatched salt";
  }
  // Reached only when kind_ matches none of the cases.
  return "unknown shadowsocks error";
}

}  // namespace tarnix::core::shadowsocks
