// The resolved settings of XHTTP sessions: what shapes the requests of one
// session (path, host, headers, padding, packet-up batching, the gRPC content
// type switch, the pre-shared key) with every default filled in, the request
// pattern, and the rule that picks a pattern when the configuration leaves it
// open. Pure functions of the relay record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/relay_config.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core::xhttp {

// How a session's bytes ride in HTTP requests.
enum class XhttpMode : std::uint8_t {
  PacketUp = 0,   // one long GET downloads; numbered POSTs carry the upload in batches
  StreamOne = 1,  // one POST: its body uploads, its response body downloads
  StreamUp = 2,   // one long GET downloads, one long POST body uploads
  Auto = 255,     // chosen when the session opens (effective_mode)
};

// "packet-up", "stream-one" and "stream-up", matched exactly; anything else,
// and no text, is Auto.
XhttpMode parse_xhttp_mode(const std::optional<std::string>& text);

// The relay's security layer: 0 TLS, 1 REALITY.
enum class XhttpSecurity : std::uint8_t { Tls = 0, Reality = 1 };

XhttpSecurity security_of(const config::XhttpInner& inner);

inline constexpr std::uint32_t kDefaultPaddingMin = 100;
inline constexpr std::uint32_t kDefaultPaddingMax = 1000;
inline constexpr std::uint32_t kDefaultMaxEachPostBytes = 1'000'000;
inline constexpr std::uint32_t kDefaultMinPostsIntervalMs = 30;

struct XhttpSettings {
  std::string path;  // as configured; normalised when a URI is built
  std::string host;  // the authority of every request
  std::vector<config::HeaderSpec> headers;
  crypto::SecretBytes psk;                         // signs each request; never shown
  std::uint32_t padding_min = kDefaultPaddingMin;  // <= padding_max
  std::uint32_t padding_max = kDefaultPaddingMax;
  std::uint32_t sc_max_each_post_bytes = kDefaultMaxEachPostBytes;
  std::uint32_t sc_min_posts_interval_ms = kDefaultMinPostsIntervalMs;
  bool no_grpc_header = false;
  XhttpMode mode = XhttpMode::Auto;
};

// The settings of the relay's own connections.
XhttpSettings build_xhttp_settings(const config::XhttpRelay& relay);
// The settings of the download half of a relay that splits it off: host,
// headers and padding from the download record, the rest from the relay.
XhttpSettings build_xhttp_settings(const config::XhttpRelay& relay,
                                   const config::XhttpDownloadSpec& download);

// The ALPN list itself when it names anything, else ["h2"].
std::vector<std::string> default_h2_alpn(std::vector<std::string> alpn);

// Where a session is opened, for the automatic choice of pattern.
enum class XhttpTransport : std::uint8_t {
  H2Fresh,   // HTTP/2 on a connection of the session's own
  H2Pooled,  // HTTP/2 on a pooled connection
  H3,
};

// A configured mode unchanged; Auto resolved: TLS always packet-up; REALITY
// on HTTP/2 stream-one, or stream-up for a pooled session whose download is
// split off.
XhttpMode effective_mode(XhttpMode mode, XhttpSecurity security, bool download_split,
                         XhttpTransport transport);

}  // namespace tarnix::core::xhttp
