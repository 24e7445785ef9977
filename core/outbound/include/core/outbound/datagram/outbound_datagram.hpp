// The datagram path of one UDP association through the active outbound:
// opened once from the outbound, then datagrams to and from any target
// Address. By stream layer and relay:
//
//   shadowsocks over tcp or tarwan     Shadowsocks UDP packets to the server
//   socks5 over tcp or tarwan          SOCKS5 UDP ASSOCIATE
//   socks5 over tls or reality         SOCKS5 datagrams over QUIC
//
// Each send and each receive is one datagram; a failure concerns that
// datagram only and the path stays open. Dropping the path closes its
// sockets and control connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/outbound/shadowsocks/udp_socket.hpp"
#include "core/outbound/socks5/quic_udp.hpp"
#include "core/outbound/socks5/udp_associate.hpp"
#include "core/relay/leaf_context.hpp"

namespace tarnix::core {

class OutboundDatagram {
 public:
  using Variant =
      std::variant<ShadowsocksUdpSocket, socks5::Socks5UdpAssociation, socks5::Socks5QuicUdp>;

  explicit OutboundDatagram(ShadowsocksUdpSocket shadowsocks) : value_(std::move(shadowsocks)) {}
  explicit OutboundDatagram(socks5::Socks5UdpAssociation socks5) : value_(std::move(socks5)) {}
  explicit OutboundDatagram(socks5::Socks5QuicUdp socks5) : value_(std::move(socks5)) {}
  OutboundDatagram(OutboundDatagram&&) noexcept = default;
  OutboundDatagram& operator=(OutboundDatagram&&) noexcept = default;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

 private:
  Variant value_;
};

// The outbound's traffic counters, shared with its other users and changed
// only by atomic additions.
struct DatagramCounters {
  std::atomic<std::uint64_t>& sent;
  std::atomic<std::uint64_t>& received;
};

inline constexpr std::string_view kNoUdpText = "this outbound does not support udp";
inline constexpr std::string_view kNoDatagramText = "this outbound has no `datagram` configured";
inline constexpr std::string_view kShadowsocksRelayText =
    "shadowsocks udp only supports a plain tcp or tarwan transport";

// The mtu of the datagram chain's endpoint (its innermost udp layer).
std::optional<std::uint16_t> datagram_endpoint_mtu(const config::DatagramLayer& layer);

// The debug form of a relay in refusals. Pre-shared keys and tunnel
// passwords are left out.
std::string debug_relay(const config::RelayConfig& relay);

// Opens the path. Refusals, each of kind Unsupported, before any socket:
//   anytls, vless, shadowsocks over obfs or shadowtls   kNoUdpText
//   no datagram chain                                   kNoDatagramText
//   shadowsocks over tls, reality, tarmux, xhttp        kShadowsocksRelayText
//   socks5 over tarmux or xhttp   "socks5 udp: unsupported transport {debug_relay}"
// A tarwan leaf opens its socket through the leaf's tunnel (connect_udp_leaf).
// The Shadowsocks socket goes to the server over connect_udp_direct; with an
// mtu, path-MTU discovery is turned off on it (a failure fails the open).
// Socks5 over tls or reality opens a QUIC connection to the leaf's address
// with the relay's sni (socks5_quic_udp, with the endpoint's mtu); on a
// tarwan leaf, through the leaf's tunnel.
// Failures of the connects, the key check, the SOCKS5 association and the
// QUIC opening come back as those operations report them; whatever was
// opened is closed.
boost::asio::awaitable<base::IoResult<OutboundDatagram>> open_outbound_datagram(
    const ResolvedOutbound& outbound, const relay::LeafContext& context);

// Sends `payload` to `target` as one datagram. Counted on success: the whole
// packet the socket took for Shadowsocks, the payload bytes for SOCKS5.
// Failures: Other, "shadowsocks udp send err:{}" or "socks5 udp send err:{}".
boost::asio::awaitable<base::IoResult<void>> send_outbound_datagram(OutboundDatagram& path,
                                                                    DatagramCounters counters,
                                                                    const Address& target,
                                                                    base::ByteSpan payload);

// After a failed send: whether the path still carries the next datagram. A
// QUIC path whose connection is up refused only that datagram (too large for
// its packets now; they grow as path-MTU discovery proceeds), so it stays;
// any other path that failed a send is to be discarded.
bool outbound_datagram_outlives_failed_send(const OutboundDatagram& path);

struct DatagramReceived {
  std::size_t len = 0;  // the payload, at the start of the caller's buffer
  Address source;
};

// Receives one datagram into `buf` (an empty one is first grown to 65536
// zero bytes) and leaves its payload at the start; the payload length is
// counted. Failures drop that datagram and are of kind Other:
//   Shadowsocks  "shadowsocks udp recv  err:" (two blanks) before
//                "shadowsocks udp recv err:{}" (one blank)
//   SOCKS5       "socks5 udp recv  err:{}" (two blanks)
// Without a path the receive never completes: it ends only when cancelled
// (throwing operation_aborted, like any cancelled wait).
boost::asio::awaitable<base::IoResult<DatagramReceived>> recv_outbound_datagram(
    std::optional<OutboundDatagram>& path, DatagramCounters counters, base::Bytes& buf);

}  // namespace tarnix::core
