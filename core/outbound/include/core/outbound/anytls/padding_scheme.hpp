// The AnyTLS padding scheme: a short text shared with the server that gives,
// per packet index, size ranges for padding the first packets of a
// connection, and a limit `stop` from which packets are no longer padded.
//
//   stop=10
//   0=22-58
//   2=480-1050,c,200-580
//
// Lines split at "\n" (a "\r" before it is dropped), each key "=" value, both
// trimmed; lines without "=" are ignored and a later key wins. A size item is
// two positive decimal numbers joined by "-" (in either order) and draws
// uniformly from that range; "c" is the check mark (-1); anything else is
// skipped. The client sends the MD5 of the exact text bytes.
//
// The process keeps one current scheme (the default text until a server
// sends an update) behind a read-write lock; every connect takes a snapshot
// of it, which that connection keeps for its whole life.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tarnix::core::anytls {

struct AnyTlsPaddingScheme {
  base::Bytes raw;
  std::string md5;  // 32 lower-case hex digits of raw's MD5
  std::map<std::string, std::string, std::less<>> entries;
  std::uint32_t stop = 0;
};

// The built-in scheme text (184 bytes) and its MD5.
extern const std::string_view kDefaultPaddingScheme;
inline constexpr std::string_view kDefaultPaddingMd5 = "7df74b934eefa19f64e3b331b1172562";

// The largest packet size an update may ask for in the handshake packet:
// its waste frame must fit one frame.
inline constexpr std::int64_t kMaxHandshakePadding = 65535;

// Errors: "missing 'stop' in padding scheme", "invalid 'stop' value".
std::expected<AnyTlsPaddingScheme, std::string> parse_padding_scheme(base::ByteSpan text);

// The size list of packet `index`: one value per usable item in item order,
// a fresh uniform draw for a range (low 32 bits kept) and -1 for the check
// mark; empty when the scheme has no entry for the index.
std::vector<std::int32_t> packet_sizes(const AnyTlsPaddingScheme& scheme, std::uint32_t index);

// A snapshot of the process-wide scheme (created from the default text on
// first use). The snapshot never changes; later replacements make a new one.
std::expected<std::shared_ptr<const AnyTlsPaddingScheme>, std::string> current_padding_scheme();

// A server's update: parsed outside the lock, then swapped in. A text that
// does not parse, or whose handshake packet could draw a size over
// kMaxHandshakePadding (every later connect would fail), is refused with the
// reason and leaves the current scheme as it was:
//   the parser's errors
//   "padding scheme size for packet 1 over 65535"
std::expected<void, std::string> replace_padding_scheme(base::ByteSpan text);

}  // namespace tarnix::core::anytls
