// SOCKS5 UDP over QUIC: the UDP of a socks5 outbound whose relay is tls or
// reality travels as QUIC datagrams (RFC 9221) to the same host and port over
// UDP, on a connection with the single ALPN protocol "socks5-quic-udp". Each
// QUIC datagram holds one SOCKS5 UDP datagram (RFC 1928 section 7):
//
//   RSV 00 00 | FRAG 00 | address (wire form) | payload
//
// RSV and FRAG are not looked at on receipt. No SOCKS5 greeting or request
// is exchanged and no QUIC stream is ever opened; the QUIC handshake is plain
// TLS 1.3 checked against the web-PKI roots for the relay's sni, even where
// the TCP relay speaks REALITY. A relay whose leaf is a tarwan tunnel carries
// the QUIC packets through that tunnel too, to the leaf's target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "core/common/address.hpp"
#include "core/config/relay_config.hpp"
#include "core/outbound/shadowsocks/udp_socket.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/quic_connection.hpp"

namespace tarnix::core::socks5 {

inline constexpr std::string_view kQuicUdpAlpn = "socks5-quic-udp";

// One SOCKS5 datagram for `target`, in a buffer of exactly its length L.
// When the connection takes at most `max` bytes and L is larger: InvalidInput,
// "tls_socks5 quic udp payload ({L} bytes incl. SOCKS5 header) exceeds this
// connection's max datagram size ({max} bytes)". A name too long for the wire
// form fails as write_address does.
base::IoResult<base::Bytes> quic_udp_datagram(const Address& target, base::ByteSpan payload,
                                              std::optional<std::size_t> max);

// Parses a received datagram and copies its payload to the start of `buf`.
// Failures: those of read_socks5_udp_header, and a payload of P bytes larger
// than `buf` (B bytes): InvalidInput, "tls_socks5 quic udp recv buffer too
// small: got {P} bytes, buffer holds {B} bytes".
base::IoResult<UdpReceived> unwrap_quic_udp_datagram(base::ByteSpan datagram,
                                                     base::MutableByteSpan buf);

class Socks5QuicUdp {
 public:
  explicit Socks5QuicUdp(std::unique_ptr<relay::QuicConnection> connection)
      : connection_(std::move(connection)) {}
  Socks5QuicUdp(Socks5QuicUdp&&) noexcept = default;
  Socks5QuicUdp& operator=(Socks5QuicUdp&&) noexcept = default;

  // Sends one datagram; returns the payload length. Failures are Other,
  // "socks5 udp send err:{}" with the size check's text or
  // "tls_socks5 quic send_datagram: {}".
  base::IoResult<std::size_t> send_to(const Address& target, base::ByteSpan payload);

  // Waits for the next datagram and leaves its payload at the start of
  // `buf`. Failures drop that datagram and are Other, "socks5 udp recv  err:{}"
  // (two blanks) with "tls_socks5 quic read_datagram: {}" (the connection
  // ended) or the parse failure's text.
  boost::asio::awaitable<base::IoResult<UdpReceived>> recv_from(base::MutableByteSpan buf);

  relay::QuicConnection& connection() { return *connection_; }
  // Whether the connection is up and takes datagrams: a send it refused
  // (a datagram larger than its packets take now) leaves it usable.
  bool carries_datagrams() const { return connection_->max_datagram_size().has_value(); }

 private:
  std::unique_ptr<relay::QuicConnection> connection_;
};

// Opens the QUIC connection to the relay's leaf `server` (through its tunnel
// for a tarwan leaf) with `sni` as the server name and waits for its
// handshake. Failures, each Other:
//   the TLS or QUIC configuration   "tls_socks5 quic client config: {}"
//   resolving, the socket, the MTU, "tls_socks5 quic endpoint bind: {}"
//   the tunnel and its login
//   refused before sending          "tls_socks5 quic connect: {}"
//   the handshake                   "tls_socks5 quic handshake failed: {}"
// A tunnel that closes under the connection ends it with the tunnel's close
// reason, which later sends and receives report. `transport` replaces the
// service's transport settings (tests shorten the idle time-out with it).
boost::asio::awaitable<base::IoResult<Socks5QuicUdp>> socks5_quic_udp(
    const relay::LeafContext& context, config::RelayLeaf server, const std::string& sni,
    std::optional<std::uint16_t> mtu,
    std::optional<tls::quic::QuicTransportSettings> transport = std::nullopt);

}  // namespace tarnix::core::socks5
