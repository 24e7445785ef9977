// Connecting a relay: the leaf of a RelayConfig within the caller's time
// limit, the facts of its socket recorded for the caller, then the layers of
// the chain over it with no time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/leaf_stream.hpp"
#include "core/relay/relay_stream.hpp"

namespace tarnix::core::relay {

struct RelayConnectOptions {
  // Passed on to the leaf connect: socket options, resolver and clock.
  std::shared_ptr<const LeafContext> context;
  // Bounds the leaf connection only (name resolution and TCP connect); every
  // caller passes 5 s.
  base::Clock::duration connect_timeout = std::chrono::seconds(5);
};

// The facts of a relay connection's leaf socket, each as the OS reported it or
// the error of asking.
struct SocketInfo {
  base::IoResult<boost::asio::ip::tcp::endpoint> local_addr;
  base::IoResult<bool> nodelay;  // TCP_NODELAY read back
};

// Owned by the caller; empty until a leaf connected.
using SocketInfoSlot = std::optional<SocketInfo>;

// Moves the recorded facts out and leaves the slot empty; an empty slot fails
// with kind Other, "no socket info".
base::IoResult<SocketInfo> take_socket_info(SocketInfoSlot& slot);

// The time limit used when now + timeout does not fit the clock: 30 years,
// i.e. practically none.
inline constexpr std::chrono::seconds kFarDeadline{946'080'000};

// now + timeout, or now + kFarDeadline when that overflows.
base::Clock::time_point connect_deadline(base::Clock::time_point now,
                                         base::Clock::duration timeout);

// Connects the leaf of `relay` (config::relay_leaf_of) raced against the
// deadline fixed when the call starts; an attempt that has completed wins
// over a deadline reached at the same moment. Failures, with the leaf's
// address shown as Address text:
//   the leaf connect fails with e   kind of e, "connect remote [{}] err:{e}"
//   the deadline passes first       TimedOut,  "connect remote [{}] timeout"
// Then records the leaf's SocketInfo into `info` (replacing what was there;
// it stays even when the chain fails; a failed leaf leaves `info` as it was)
// and returns connect_relay_chain's result unchanged.
boost::asio::awaitable<base::IoResult<RelayStream>> connect_relay(
    const config::RelayConfig& relay, const RelayConnectOptions& options, SocketInfoSlot& info);

// The leaf alone, as connect_relay connects it and records its SocketInfo.
boost::asio::awaitable<base::IoResult<LeafStream>> connect_relay_leaf(
    config::RelayLeaf leaf, const RelayConnectOptions& options, SocketInfoSlot& info);

// The TLS or REALITY layer of an XHTTP relay (or of its download record) over
// its connected leaf, with ALPN "h2" unless configured; failures of the
// layer pass unchanged.
boost::asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>>
connect_xhttp_security(LeafStream leaf, const config::XhttpInner& inner);

// Builds the layers of `relay` over a connected leaf, which it owns from then
// on; on failure everything built, the leaf included, is closed. tcp and
// tarwan give the Leaf variant, tls and reality the Tls variant
// (connect_tls_layer, connect_reality_layer, whose failures pass unchanged),
// tarmux the Tarmux variant: a session of its own with one stream
// (connect_tarmux, tarmux_connect.hpp, with the context's clock and ShadowTLS
// layer), xhttp the Xhttp variant: its TLS or REALITY layer (ALPN "h2" unless
// configured), then one session on an HTTP/2 connection of its own
// (open_xhttp_h2).
boost::asio::awaitable<base::IoResult<RelayStream>> connect_relay_chain(
    LeafStream leaf, const config::RelayConfig& relay, const LeafContext& context);

}  // namespace tarnix::core::relay
