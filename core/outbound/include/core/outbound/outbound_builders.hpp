// Checks and builders of the outbound layers that the settings parser and the
// protocols share: the resolution of XHTTP relays, the Shadowsocks layers over
// a transport, and the HTTP/3 leaf rules.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/relay_config.hpp"
#include "core/error/outbound_error.hpp"
#include "core/outbound/resolved_outbound.hpp"

namespace tarnix::core {

// Checks an XHTTP relay for HTTP/2 (its chain, its xmux records, its
// download path, and that its padding fits a header field); any other relay
// comes back unchanged.
std::expected<config::RelayConfig, OutboundError> build_vless_outbound(config::RelayConfig relay);

// The transport's own members of a Shadowsocks layer.
struct ObfsMembers {
  std::string host;
  std::string url;
};
struct ShadowTlsMembers {
  std::string password;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> mode;
};

// The Shadowsocks parameters from the configured method, password and
// identity keys: the method check, then the key setup.
std::expected<ShadowsocksParams, OutboundError> build_shadowsocks_params(
    Address server, std::string_view method, std::string_view password,
    std::span<const std::string> identity_keys);

std::expected<ResolvedStream, OutboundError> build_shadowsocks_outbound(
    Address server, std::string_view method, std::string_view password,
    std::span<const std::string> identity_keys, config::RelayConfig relay,
    std::variant<ObfsMembers, ShadowTlsMembers> transport);

// The leaf rules of XHTTP over HTTP/3: a tls layer must sit on a udp (MTU at
// least 1228 when given) or tarwan leaf.
std::expected<void, OutboundError> check_xhttp_h3_leaf(const config::XhttpInner& inner);

// The owned leaf of an XHTTP leaf: its address (tcp, udp), or the tarwan leaf.
OwnedRelayLeaf convert_outbound_layer(const config::XhttpLeaf& leaf);

// The QUIC settings of an XHTTP tls layer over its leaf.
QuicTls quic_tls_of(const config::XhttpTls& tls);

std::expected<H3DownloadTarget, OutboundError> build_h3_download_target(
    const config::XhttpDownloadSpec& download);

// The padding of an XHTTP relay and of its download record must fit the
// Referer header field.
std::expected<void, OutboundError> check_xhttp_padding(const config::XhttpRelay& relay);

// The debug rendering of an XHTTP tls layer in error texts; a tarwan
// password is not shown.
std::string debug_xhttp_tls(const config::XhttpTls& tls);

}  // namespace tarnix::core
