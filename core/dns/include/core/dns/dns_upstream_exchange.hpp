// DNS questions asked of one name server on the far side of the active
// outbound, through the outbound's datagram path:
//
//   1. the first exchange opens the path; later ones reuse it for the life
//      of the exchanger (a failed opening leaves none, so the next exchange
//      opens again);
//   2. exchanges run one at a time, in the order they asked;
//   3. each sends the question once under a fresh random ID and takes the
//      first datagram from the name server that carries that ID; datagrams
//      from other sources and answers to other IDs (late answers to an
//      earlier exchange) are skipped;
//   4. sending plus waiting is limited to 5 seconds; a waiting exchange has
//      no limit while it waits for the path.
//
// The answer goes back with the ID the question came with. A failed
// exchange leaves the path in place. Nothing is retried.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async_mutex.hpp"
#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/dns/dns_error.hpp"
#include "core/dns/message.hpp"
#include "core/outbound/datagram/outbound_datagram.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/relay/leaf_context.hpp"

namespace tarnix::core::dns {

inline constexpr std::chrono::seconds kUpstreamExchangeDeadline{5};
inline constexpr std::size_t kUpstreamReceiveBuffer = 65536;
inline constexpr std::string_view kNoFocusOutboundText = "not foucus outbound";

// The datagram path of one outbound with the traffic counters it charges
// (sent bytes to tx, received ones to rx). `counters_owner` keeps the
// counters alive as long as the path.
struct DnsUpstreamPath {
  std::optional<OutboundDatagram> datagram;  // always set once opened
  std::shared_ptr<const void> counters_owner;
  DatagramCounters counters;
};

// Opens the path of `outbound` (nothing: no active outbound, Other,
// "not foucus outbound"). Refusals and failures are those of
// open_outbound_datagram.
boost::asio::awaitable<base::IoResult<DnsUpstreamPath>> open_dns_upstream_path(
    const std::optional<ResolvedOutbound>& outbound, const relay::LeafContext& context,
    std::shared_ptr<const void> counters_owner, DatagramCounters counters);

class DnsUpstreamExchange {
 public:
  // Opens the path when the first exchange needs it, typically by taking
  // the active outbound at that moment and calling open_dns_upstream_path.
  using Opener = std::function<boost::asio::awaitable<base::IoResult<DnsUpstreamPath>>()>;

  DnsUpstreamExchange(boost::asio::ip::udp::endpoint upstream, Opener open,
                      std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>());
  DnsUpstreamExchange(const DnsUpstreamExchange&) = delete;
  DnsUpstreamExchange& operator=(const DnsUpstreamExchange&) = delete;

  // The upstream's response with the ID of `request`. Failures:
  //   opening the path      Io with the opening's text
  //   sending, receiving    Io with the path's text
  //   an undecodable reply  Proto, "bad response: ..."
  //   5 seconds passed      Timeout, "request timed out"
  boost::asio::awaitable<std::expected<Message, DnsError>> exchange(Message request);

  const boost::asio::ip::udp::endpoint& upstream() const { return upstream_; }
  // Whether a path has been opened (and is therefore kept).
  bool has_path() const { return path_.has_value(); }

 private:
  boost::asio::awaitable<std::expected<Message, DnsError>> ask(DnsUpstreamPath& path,
                                                               Message request);

  const boost::asio::ip::udp::endpoint upstream_;
  const Opener open_;
  const std::shared_ptr<base::Clock> clock_;
  base::AsyncMutex mutex_;
  std::optional<DnsUpstreamPath> path_;  // used only under mutex_
};

}  // namespace tarnix::core::dns
