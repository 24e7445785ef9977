/*
 * Turns a relay's configuration into the settings an xhttp connection works with, and settles the
 * choices the configuration left open. Both build_xhttp_settings overloads pass through
 * settings_with, which fills absent options with defaults and parses the mode text. The stored
 * mode may still be Auto; effective_mode later replaces it with a concrete one, from the security,
 * the transport and whether the download is split. Unknown mode text is not an error but becomes
 * Auto.
 */
#include "core/relay/xhttp/xhttp_settings.hpp"

#include <algorithm>

namespace tarnix::core::xhttp {
namespace {

XhttpSettings settings_with(const config::XhttpRelay& relay, std::string host,
                            std::vector<config::HeaderSpec> headers,
                            std::optional<std::uint32_t> padding_min,
                            std::optional<std::uint32_t> padding_max) {
  // Each bound takes its default on its own, so a lone configured bound can pass the other's
  // default. A minimum of 2000 alone gives low 2000 and high 1000, which the min and max below
  // store as 1000 to 2000.
  const std::uint32_t low = padding_min.value_or(kDefaultPaddingMin);
  const std::uint32_t high = padding_max.value_or(kDefaultPaddingMax);
  return XhttpSettings{
      .path = relay.path,
      .host = std::move(host),
      .headers = std::move(headers),
      .psk = crypto::SecretBytes(base::as_bytes(relay.psk)),
      .padding_min = std::min(low, high),
      .padding_max = std::max(low, high),
      .sc_max_each_post_bytes = relay.sc_max_each_post_bytes.value_or(kDefaultMaxEachPostBytes),
      .sc_min_posts_interval_ms =
          relay.sc_min_posts_interval_ms.value_or(kDefaultMinPostsIntervalMs),
      .no_grpc_header = relay.no_grpc_header.value_or(false),
      .mode = parse_xhttp_mode(relay.mode),
  };
}

}  // namespace

XhttpMode parse_xhttp_mode(const std::optional<std::string>& text) {
  if (!text) return XhttpMode::Auto;
  if (*text == "packet-up") return XhttpMode::PacketUp;
  if (*text == "stream-one") return XhttpMode::StreamOne;
  if (*text == "stream-up") return XhttpMode::StreamUp;
  return XhttpMode::Auto;
}

XhttpSecurity security_of(const config::XhttpInner& inner) {
  return std::holds_alternative<config::RealityRecord>(inner) ? XhttpSecurity::Reality
                                                              : XhttpSecurity::Tls;
}

XhttpSettings build_xhttp_settings(const config::XhttpRelay& relay) {
  return settings_with(relay, relay.host, relay.headers, relay.padding_min, relay.padding_max);
}

// Path, key, post limits and mode still come from the relay. Padding absent from the download
// falls back to the defaults, not to the relay's padding.
XhttpSettings build_xhttp_settings(const config::XhttpRelay& relay,
                                   const config::XhttpDownloadSpec& download) {
  return settings_with(relay, download.host, download.headers, download.padding_min,
                       download.padding_max);
}

std::vector<std::string> default_h2_alpn(std::vector<std::string> alpn) {
  if (alpn.empty()) return {"h2"};
  return alpn;
}

XhttpMode effective_mode(XhttpMode mode, XhttpSecurity security, bool download_split,
                         XhttpTransport transport) {
  if (mode != XhttpMode::Auto) return mode;
  // Tested before the split: Tls with a pooled, split H2 download still gets PacketUp.
  if (security == XhttpSecurity::Tls || transport == XhttpTransport::H3) return XhttpMode::PacketUp;
  if (transport == XhttpTransport::H2Pooled && download_split) return XhttpMode::StreamUp;
  return XhttpMode::StreamOne;
}

}  // namespace tarnix::core::xhttp
