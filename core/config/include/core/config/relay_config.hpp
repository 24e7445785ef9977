// How an outbound reaches its proxy server: a short chain of transport layers
// that ends in a leaf (a socket, or a tarwan tunnel). Read from the outbound
// settings JSON; plain values, immutable once read, copied as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_tagged.hpp"
#include "core/common/address.hpp"

namespace tarnix::core::config {

struct TcpRecord {
  Address addr;
  friend bool operator==(const TcpRecord&, const TcpRecord&) = default;
};

struct UdpRecord {
  Address addr;
  std::optional<std::uint16_t> mtu;  // upper bound of the QUIC path MTU
  friend bool operator==(const UdpRecord&, const UdpRecord&) = default;
};

// Packet cipher of a tarwan tunnel, in this order.
enum class TarwanCipherMode { none, xor_, aes };

struct TarwanLeaf {
  Address addr;    // reached through the tunnel
  Address server;  // the gateway the tunnel logs in to
  std::string username;
  std::string password;
  std::string salt;
  TarwanCipherMode encrypt = TarwanCipherMode::xor_;
  std::uint16_t mtu = 1400;
  friend bool operator==(const TarwanLeaf&, const TarwanLeaf&) = default;
};

using TcpLeaf = std::variant<TcpRecord, TarwanLeaf>;
using XhttpLeaf = std::variant<TcpRecord, UdpRecord, TarwanLeaf>;

// A TLS layer over its leaf; Leaf is a TcpLeaf, or an XhttpLeaf under XHTTP.
template <class Leaf>
struct TlsLayer {
  std::string sni;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  Leaf inner;
  friend bool operator==(const TlsLayer&, const TlsLayer&) = default;
};
using TlsRecord = TlsLayer<TcpLeaf>;
using XhttpTls = TlsLayer<XhttpLeaf>;

struct RealityRecord {
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::optional<std::string> client_version;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  TcpLeaf inner;
  friend bool operator==(const RealityRecord&, const RealityRecord&) = default;
};

using XhttpInner = std::variant<XhttpTls, RealityRecord>;

struct ShadowTlsInner {
  std::string password;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> mode;
  TcpLeaf inner;
  friend bool operator==(const ShadowTlsInner&, const ShadowTlsInner&) = default;
};

using TarmuxInner = std::variant<TcpRecord, TarwanLeaf, TlsRecord, RealityRecord, ShadowTlsInner>;

struct XmuxSpec {
  std::optional<std::uint32_t> max_concurrency;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> c_max_reuse_times;
  std::optional<std::uint32_t> h_max_request_times;
  std::optional<std::uint32_t> h_max_reusable_secs;
  std::optional<std::int64_t> h_keep_alive_period;
  friend bool operator==(const XmuxSpec&, const XmuxSpec&) = default;
};

struct HeaderSpec {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderSpec&, const HeaderSpec&) = default;
};

struct XhttpDownloadSpec {
  Address addr;
  std::string host;
  std::vector<HeaderSpec> headers;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  std::optional<XmuxSpec> xmux;
  XhttpInner inner;
  friend bool operator==(const XhttpDownloadSpec&, const XhttpDownloadSpec&) = default;
};

// Connection-reuse limits of XHTTP connections, resolved from an XmuxSpec.
struct XmuxLimits {
  std::optional<std::uint32_t> max_concurrency;
  std::uint32_t max_connections = 0;  // used when max_concurrency is absent
  std::optional<std::uint32_t> c_max_reuse_times;
  std::uint32_t h_max_request_times = 0;
  std::uint32_t h_max_reusable_secs = 0;
  std::int64_t h_keep_alive_period = 0;
  friend bool operator==(const XmuxLimits&, const XmuxLimits&) = default;
};

struct TarmuxRelay {
  TarmuxInner inner;
  std::string psk;  // the service's default pre-shared key when absent
  std::vector<std::string> route;
  std::optional<std::int64_t> keepalive_interval_secs;
  std::optional<std::uint64_t> connection_write_timeout_secs;
  std::optional<std::uint32_t> max_stream_window_size;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  std::optional<std::uint64_t> max_streams_per_connection;
  std::optional<std::uint64_t> max_connection_age_secs;
  friend bool operator==(const TarmuxRelay&, const TarmuxRelay&) = default;
};

struct XhttpRelay {
  std::string path;
  std::string host;
  std::optional<std::string> mode;
  std::vector<HeaderSpec> headers;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  std::optional<std::uint32_t> sc_max_each_post_bytes;
  std::optional<std::uint32_t> sc_min_posts_interval_ms;
  std::optional<bool> no_grpc_header;
  std::string psk;  // the service's default pre-shared key when absent
  std::optional<XmuxSpec> xmux;
  std::optional<XhttpDownloadSpec> download;
  XhttpInner inner;
  friend bool operator==(const XhttpRelay&, const XhttpRelay&) = default;
};

using RelayConfig =
    std::variant<TcpRecord, TarwanLeaf, TlsRecord, RealityRecord, TarmuxRelay, XhttpRelay>;

// The leaf at the bottom of a relay chain, borrowed from it: a plain socket
// address, or a tarwan tunnel leaf.
using RelayLeaf = std::variant<const Address*, const TarwanLeaf*>;

RelayLeaf relay_leaf_of(const RelayConfig& relay);
RelayLeaf relay_leaf_of(const TcpLeaf& leaf);
RelayLeaf relay_leaf_of(const XhttpLeaf& leaf);
// The address the leaf connects to: the plain address, or the tarwan leaf's
// "addr".
const Address& leaf_address(RelayLeaf leaf);

// The service's pre-shared key of tarmux and XHTTP relays that give none.
std::string default_preshared_key();

// Readers of the records from the text or from held values.
const base::json::TaggedEnum<RelayConfig>& json_tagged(std::type_identity<RelayConfig>);
const base::json::TaggedEnum<TcpLeaf>& json_tagged(std::type_identity<TcpLeaf>);
const base::json::TaggedEnum<XhttpLeaf>& json_tagged(std::type_identity<XhttpLeaf>);
const base::json::TaggedEnum<XhttpInner>& json_tagged(std::type_identity<XhttpInner>);
const base::json::TaggedEnum<TarmuxInner>& json_tagged(std::type_identity<TarmuxInner>);
const base::json::Record<XmuxSpec>& json_record(std::type_identity<XmuxSpec>);
const base::json::Record<HeaderSpec>& json_record(std::type_identity<HeaderSpec>);
const base::json::Record<XhttpDownloadSpec>& json_record(std::type_identity<XhttpDownloadSpec>);
const base::json::Record<TarwanLeaf>& json_record(std::type_identity<TarwanLeaf>);

// The "addr" and "server" texts, parsed as proxy addresses.
struct AddressText {
  static base::json::Result<Address> read(base::json::Reader& r);
  static base::json::Result<Address> from_value(const base::json::Value& v);
};

struct TarwanCipherModeCodec {
  static base::json::Result<TarwanCipherMode> read(base::json::Reader& r);
  static base::json::Result<TarwanCipherMode> from_value(const base::json::Value& v);
};

base::json::Result<RelayConfig> read_relay_config(const base::json::Value& v);

}  // namespace tarnix::core::config
