// The settings of an outbound: the stream layer that carries TCP over its
// relay configuration, and the optional datagram endpoint that carries UDP.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/box.hpp"
#include "base/json_tagged.hpp"
#include "core/config/relay_config.hpp"

namespace tarnix::core::config {

struct Socks5AuthSpec {
  std::string user_name;
  std::string password;
  friend bool operator==(const Socks5AuthSpec&, const Socks5AuthSpec&) = default;
};

// Shadowsocks over the simple HTTP obfuscation.
struct ObfsTransport {
  std::string host;
  std::string url;
  RelayConfig inner;
  friend bool operator==(const ObfsTransport&, const ObfsTransport&) = default;
};

struct ShadowTlsTransport {
  std::string password;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> mode;
  RelayConfig inner;
  friend bool operator==(const ShadowTlsTransport&, const ShadowTlsTransport&) = default;
};

// What carries a Shadowsocks layer: a relay directly, or one of the two
// transports over a relay. The JSON form has no tag; the forms are tried in
// this order.
using ShadowsocksTransport = std::variant<RelayConfig, ObfsTransport, ShadowTlsTransport>;

struct ShadowsocksStream {
  std::string method;
  std::string password;
  std::vector<std::string> identity_keys;
  ShadowsocksTransport relay;
  friend bool operator==(const ShadowsocksStream&, const ShadowsocksStream&) = default;
};

// The client text an AnyTLS layer announces when the settings give none.
inline constexpr std::string_view kDefaultAnytlsClientAgent = "tarnix/26.1.0";

struct AnytlsStream {
  std::string password;
  std::string client_agent;
  RelayConfig relay;
  friend bool operator==(const AnytlsStream&, const AnytlsStream&) = default;
};

struct Socks5Stream {
  std::optional<Socks5AuthSpec> auth;  // none: no authentication
  RelayConfig relay;
  friend bool operator==(const Socks5Stream&, const Socks5Stream&) = default;
};

struct VlessStream {
  std::string uuid;  // checked when a connection is made
  RelayConfig relay;
  friend bool operator==(const VlessStream&, const VlessStream&) = default;
};

using StreamLayer = std::variant<ShadowsocksStream, AnytlsStream, Socks5Stream, VlessStream>;

// The datagram layers nest down to a udp layer.
struct UdpXorAes {
  std::optional<std::uint16_t> mtu;
  friend bool operator==(const UdpXorAes&, const UdpXorAes&) = default;
};
struct DatagramSocks5;
struct DatagramShadowsocks;
using DatagramLayer =
    std::variant<UdpXorAes, base::Box<DatagramSocks5>, base::Box<DatagramShadowsocks>>;

struct DatagramSocks5 {
  DatagramLayer inner;
  friend bool operator==(const DatagramSocks5&, const DatagramSocks5&) = default;
};
struct DatagramShadowsocks {
  std::string method;
  std::string password;
  std::vector<std::string> identity_keys;
  DatagramLayer inner;
  friend bool operator==(const DatagramShadowsocks&, const DatagramShadowsocks&) = default;
};

struct DatagramEndpoint {
  Address addr;
  DatagramLayer layer;
  friend bool operator==(const DatagramEndpoint&, const DatagramEndpoint&) = default;
};

struct OutboundSpec {
  StreamLayer stream;
  std::optional<DatagramEndpoint> datagram;
};

// Reads the settings text; only white space may stand around the one value.
base::json::Result<OutboundSpec> read_outbound_spec(std::string_view text);

// The readers of the members, at the reader's position.
base::json::Result<StreamLayer> read_stream_layer(base::json::Reader& r);
base::json::Result<std::optional<DatagramEndpoint>> read_datagram_endpoint(base::json::Reader& r);
base::json::Result<ShadowsocksTransport> read_shadowsocks_transport(const base::json::Value& v);
base::json::Result<DatagramLayer> read_datagram_layer(const base::json::Value& v);

const base::json::TaggedEnum<StreamLayer>& json_tagged(std::type_identity<StreamLayer>);
const base::json::TaggedEnum<DatagramLayer>& json_tagged(std::type_identity<DatagramLayer>);
const base::json::Record<Socks5AuthSpec>& json_record(std::type_identity<Socks5AuthSpec>);

}  // namespace tarnix::core::config
