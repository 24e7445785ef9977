// An outbound ready for connections: its relay chain after resolution, the
// built stream layer with its key material, the datagram endpoint, and the
// fingerprint of the settings text it came from. Made once per Start or
// probe; every connection works on its own copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/rate_limiter.hpp"
#include "core/config/outbound_spec.hpp"
#include "core/config/relay_config.hpp"
#include "core/outbound/shadowsocks_method.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core {

// What every Shadowsocks variant carries besides its relay.
struct ShadowsocksParams {
  Address server;  // the address at the leaf of the relay
  ShadowsocksMethod method = ShadowsocksMethod::Aes128Gcm;
  crypto::SecretBytes key;
  // Shared by every copy of the outbound; never changed after the parse.
  std::shared_ptr<const std::vector<crypto::SecretBytes>> identity_keys;
};

// An owned leaf: a plain socket address, or a tarwan tunnel leaf.
using OwnedRelayLeaf = std::variant<Address, config::TarwanLeaf>;

// The TLS settings of a QUIC connection and the leaf it runs over.
struct QuicTls {
  std::string sni;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  OwnedRelayLeaf leaf;
  std::optional<std::uint16_t> udp_mtu;  // of a udp leaf, when given
};

// The download path of an XHTTP relay over HTTP/3 (its request settings are
// build_xhttp_settings of the relay and its download record).
struct H3DownloadTarget {
  Address addr;
  config::XmuxLimits limits;
  QuicTls tls;
};

namespace resolved {

struct Socks5 {
  config::RelayConfig relay;
  std::optional<config::Socks5AuthSpec> auth;
};
struct Shadowsocks {
  config::RelayConfig relay;
  ShadowsocksParams params;
};
struct ShadowsocksObfs {
  config::RelayConfig relay;  // the transport's inner relay
  std::string host;
  std::string url;
  ShadowsocksParams params;
};
struct ShadowsocksShadowTls {
  config::RelayConfig relay;  // the transport's inner relay
  std::string password;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> mode;
  ShadowsocksParams params;
};
struct Anytls {
  config::RelayConfig relay;
  std::string password;
  std::string client_agent;
};
struct Vless {
  config::RelayConfig relay;
  std::string uuid;
};
// VLESS over XHTTP on HTTP/3 (QUIC over the UDP leaf).
struct VlessXhttpH3 {
  std::string uuid;
  config::XhttpRelay xhttp;  // path, host, mode, headers, padding, psk, ...
  config::XmuxLimits limits;
  QuicTls tls;
  std::optional<H3DownloadTarget> download;
};

}  // namespace resolved

using ResolvedStream = std::variant<resolved::Socks5, resolved::Shadowsocks,
                                    resolved::ShadowsocksObfs, resolved::ShadowsocksShadowTls,
                                    resolved::Anytls, resolved::Vless, resolved::VlessXhttpH3>;

struct ResolvedOutbound {
  config::RelayConfig relay;
  ResolvedStream stream;
  std::optional<config::DatagramEndpoint> datagram;
  // Set by Start from the record's rate limit; shared by every copy.
  std::shared_ptr<base::RateLimiter> rate_limiter;
  std::uint64_t rate_limit_bytes = 0;
  std::uint32_t rate_limit_bytes32 = 0;
  std::uint64_t settings_fingerprint = 0;
};

}  // namespace tarnix::core
