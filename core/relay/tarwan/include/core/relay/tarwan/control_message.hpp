// The messages of a tarwan tunnel: every UDP datagram between the service and
// its gateway is one of them. An 8-byte header, for most control messages a
// 16-byte digest, then a body.
//
//   offset 0  type         u8   message type (below)
//          1  mode         u8   the session's packet cipher (0 none, 1 xor,
//                               2 aes); the requested one in the login;
//                               ignored on receipt
//          2  session tag  2 bytes  } assigned by the gateway's OPENACK,
//          4  session id   4 bytes  } copied and compared as raw bytes
//          8  digest       16 bytes MD5(header || the 2-byte digest constant)
//
// Types: 17 reject, 18 OPENACK, 19 login request, 20/25 data, 21 echo
// request, 22 echo reply, 23 close, 24/32 ciphered data, 34 fragment. The
// service sends 19, 20, 21, 23 and 24. Control bodies are attribute lists
// of {type u8, length u8 (the whole item), value}.
//
// The parser works on the received datagram in place: data and fragment
// payloads borrow from it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "core/config/relay_config.hpp"

namespace tarnix::core::tarwan {

using config::TarwanCipherMode;

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kControlHeaderSize = kHeaderSize + kDigestSize;

enum class MessageType : std::uint8_t {
  Reject = 17,
  OpenAck = 18,
  LoginRequest = 19,
  Data = 20,
  EchoRequest = 21,
  EchoReply = 22,
  Close = 23,
  CipheredData = 24,
  GatewayData = 25,
  GatewayCipheredData = 32,
  Fragment = 34,
};

using IPv4Bytes = std::array<std::uint8_t, 4>;

// The header's session fields as the gateway assigned them.
struct SessionIds {
  std::array<std::uint8_t, 2> tag{};
  std::array<std::uint8_t, 4> id{};
  friend bool operator==(const SessionIds&, const SessionIds&) = default;
};

using Digest = std::array<std::uint8_t, kDigestSize>;
using Header = std::array<std::uint8_t, kHeaderSize>;

Header message_header(MessageType type, TarwanCipherMode mode, const SessionIds& session);
// MD5 of the header followed by the protocol's digest constant (a build
// setting that must equal the gateway's).
Digest message_digest(base::ByteSpan header);

struct OpenAck {
  std::optional<std::uint16_t> mtu;
  std::optional<IPv4Bytes> tunnel_ip;
  std::vector<IPv4Bytes> addresses;  // attribute 5; not used by the tunnel
  std::optional<IPv4Bytes> peer_ip;
  TarwanCipherMode method = TarwanCipherMode::none;
  SessionIds session;
  friend bool operator==(const OpenAck&, const OpenAck&) = default;
};

struct Reject {
  std::string text;
};
struct EchoReply {
  std::uint64_t timestamp = 0;  // microseconds since the tunnel's epoch
  SessionIds session;
};
struct Close {
  SessionIds session;
};
struct DataMessage {
  base::ByteSpan payload;  // borrowed from the datagram
  bool ciphered = false;
  SessionIds session;
};
struct FragmentMessage {
  std::uint32_t id = 0;
  bool second = false;
  base::ByteSpan bytes;  // borrowed, exactly the fragment length
  SessionIds session;
};
struct UnknownMessage {
  std::uint8_t type = 0;
};

using ControlMessage =
    std::variant<Reject, OpenAck, EchoReply, Close, DataMessage, FragmentMessage, UnknownMessage>;

enum class ParseError : std::uint8_t {
  Truncated,          // shorter than its type needs
  BadDigest,          // the digest does not match the header
  EchoBody,           // an echo reply without its 8 timestamp bytes
  FragmentLength,     // a fragment length of 0 or beyond the datagram
  OpenAckDataMethod,  // an OPENACK data method above 2
};
std::string_view parse_error_text(ParseError error);

// One datagram from the gateway. Never reads past it.
std::expected<ControlMessage, ParseError> parse_control_message(base::ByteSpan datagram);

// The reject text of a reject body: attribute 16, else the whole body when it
// is printable ASCII (or NUL), else empty. Decoded as UTF-8 (invalid
// sequences become U+FFFD), without trailing NULs and surrounding white
// space; control characters other than tab become U+FFFD, so that a gateway's
// text cannot break the lines of an error or the log.
std::string reject_text(base::ByteSpan body);

std::expected<OpenAck, ParseError> parse_openack_attributes(const SessionIds& session,
                                                            base::ByteSpan attributes);

// The login request: header [19, mode, 0 x 6], its digest, then attributes
// 3 (mtu), 1 (the user name, cut to 253 bytes), 2 (the password block) and
// 8 (mode). The password block is the first 16 bytes of the password,
// zero-padded, under AES-128 with the key MD5(digest constant || user name ||
// salt); the key is wiped after use.
base::Bytes build_login_request(std::string_view username, std::string_view password,
                                std::string_view salt, std::uint16_t mtu, TarwanCipherMode mode);

// The close message of a session: header and digest, 24 bytes.
base::Bytes build_close_message(TarwanCipherMode mode, const SessionIds& session);

// Round-trip figures of the link, in microseconds.
struct EchoFigures {
  std::uint32_t last = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};
// The echo request: header, digest, timestamp and the three figures
// (little-endian), 44 bytes.
base::Bytes build_echo_request(TarwanCipherMode mode, const SessionIds& session,
                               std::uint64_t timestamp, const EchoFigures& figures);

}  // namespace tarnix::core::tarwan
