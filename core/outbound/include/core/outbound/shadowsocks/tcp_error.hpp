// Protocol errors of the Shadowsocks TCP stream, with their display texts in
// one place. The stream reports each as an I/O error of kind Other whose text
// is the display text; failures of the transport pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace tarnix::core::shadowsocks {

class TcpError {
 public:
  enum class Kind : std::uint8_t {
    DecryptData,     // "decrypt data failed"
    DecryptLength,   // "decrypt length failed"
    LengthTooLarge,  // AEAD family: a chunk length above 0x3FFF
    DecryptHeader,   // 2022 family: the response header does not open
    StreamType,      // 2022 family: the header's type byte is not 1
    Timestamp,       // 2022 family: the header's time is more than 30 s off
    UnmatchedSalt,   // 2022 family: the header echoes another request salt
  };

  static TcpError decrypt_data() { return TcpError(Kind::DecryptData); }
  static TcpError decrypt_length() { return TcpError(Kind::DecryptLength); }
  static TcpError length_too_large(std::uint16_t length) {
    TcpError e(Kind::LengthTooLarge);
    e.a_ = length;
    return e;
  }
  static TcpError decrypt_header() { return TcpError(Kind::DecryptHeader); }
  static TcpError stream_type(std::uint8_t expected, std::uint8_t found) {
    TcpError e(Kind::StreamType);
    e.a_ = expected;
    e.b_ = found;
    return e;
  }
  static TcpError timestamp(std::uint64_t server_time, std::int64_t now) {
    TcpError e(Kind::Timestamp);
    e.a_ = server_time;
    e.b_ = static_cast<std::uint64_t>(now);
    return e;
  }
  static TcpError unmatched_salt() { return TcpError(Kind::UnmatchedSalt); }

  Kind kind() const { return kind_; }
  std::string display() const;
  base::IoError to_io_error() const { return base::IoError::other(display()); }

  friend bool operator==(const TcpError&, const TcpError&) = default;

 private:
  explicit TcpError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

}  // namespace tarnix::core::shadowsocks
