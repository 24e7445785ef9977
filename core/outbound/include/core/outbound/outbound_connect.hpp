// Opening one proxied TCP connection through the active outbound: the relay
// chain of the stream layer, then the protocol's own connect steps over it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/byte_stream.hpp"
#include "core/common/address.hpp"
#include "core/outbound/outbound_stream.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/relay/relay_connect.hpp"

namespace tarnix::core {

inline constexpr std::string_view kVlessH3NotGenericText =
    "vless+tls+xhttp+h3 does not use the generic connect path";

// Connects `layer` to `target`. connect_relay records the leaf's SocketInfo
// into `slot` (it stays there when a later step fails). By layer form:
//   socks5               the SOCKS5 CONNECT handshake; Plain
//   shadowsocks          a ShadowsocksStream over the relay; Shadowsocks
//   shadowsocks + obfs   a ShadowsocksStream over an ObfsHttpStream over the
//                        relay; ShadowsocksObfsHttp
// The Shadowsocks forms send nothing here: the first write carries the salt
// and the request header.
//
// Every protocol step that waits for the server is bounded by the options'
// connect time-out on the context's clock (the relay connect bounds only the
// leaf), so a server that accepts and then stays silent cannot hold the
// connect forever.
//
// Failures (everything built is closed):
//   vless over XHTTP on HTTP/3     Other, kVlessH3NotGenericText, before any socket
//   shadowsocks over shadowtls,    Unsupported, "{form} outbound is not available
//   anytls, vless                  yet", before any socket
//   the relay connect              its error unchanged
//   the SOCKS5 handshake           Other, the SocksError's text
//   a silent SOCKS5 server         TimedOut, "socks5 handshake timeout"
boost::asio::awaitable<base::IoResult<OutboundStream>> connect_outbound_stream(
    const ResolvedStream& layer, const relay::RelayConnectOptions& options, const Address& target,
    relay::SocketInfoSlot& slot);

// The protocol steps alone, over a relay stream connected by the caller (a
// pooled tarmux stream); `slot` holds what the relay's socket facts are.
boost::asio::awaitable<base::IoResult<OutboundStream>> connect_outbound_over(
    const ResolvedStream& layer, relay::RelayStream relay,
    const relay::RelayConnectOptions& options, const Address& target, relay::SocketInfoSlot& slot);

}  // namespace tarnix::core
