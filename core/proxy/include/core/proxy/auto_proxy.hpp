// The TCP connect dispatcher: one destination of an inbound connection (SOCKS,
// HTTP proxy, TUN) becomes a connected stream, refused, direct or through the
// active outbound, by the route decision.
//
//   Reject   fails with "block" (kind Other); no socket is opened
//   Direct   a name is resolved with the bare resolver (first IPv4 address,
//            else the first IPv6 one) and connected on the physical
//            interface; not counted, never rate-limited
//   Proxy    the outbound's stream through the generic connect (5-second
//            relay-connect limit), or, for SOCKS5, plain Shadowsocks and
//            VLESS over a tarmux relay, over a stream of the relay's pooled
//            session (the context's tarmux registry, keyed by the outbound's
//            settings fingerprint); its bytes are counted into the context's
//            traffic counters, and reads are rate-limited when the outbound
//            has a limiter
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/app/app_context.hpp"
#include "core/common/address.hpp"
#include "core/outbound/outbound_stream.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/proxy/relay_bidirectional.hpp"

namespace tarnix::core::proxy {

// The relay-connect limit of every proxied connect.
inline constexpr std::chrono::seconds kRelayConnectTimeout{5};

class AutoProxyStream final : public base::ByteStream {
 public:
  enum class Kind { Direct, Proxied, Limited };

  AutoProxyStream(Kind kind, std::unique_ptr<base::ByteStream> stream, std::size_t read_size,
                  std::size_t write_size)
      : kind_(kind), stream_(std::move(stream)), read_size_(read_size), write_size_(write_size) {}

  Kind kind() const { return kind_; }
  // How relay_bidirectional copies this stream: a plain copy for Direct; for
  // the others the first-data wait and the outbound's unit sizes.
  CopyPlan copy_plan(base::Clock& clock) const;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(
      base::MutableByteSpan buf) override {
    return stream_->read_some(buf);
  }
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override {
    return stream_->wait_readable();
  }
  // An empty write reaches the outbound's protocol layer (its bare header).
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    return stream_->write_some(data);
  }
  boost::asio::awaitable<base::IoResult<void>> flush() override { return stream_->flush(); }
  boost::asio::awaitable<base::IoResult<void>> shutdown() override { return stream_->shutdown(); }
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override {
    return stream_->local_address();
  }

 private:
  Kind kind_;
  std::unique_ptr<base::ByteStream> stream_;
  std::size_t read_size_;
  std::size_t write_size_;
};

// Routes and connects `target` for an inbound connection. `outbound` is the
// connection's copy of the active outbound (used only for Proxy). Errors:
// "block", the resolver's and the connect's errors unchanged,
// "[DNS] lookup {name} failed, no IP found" for a direct name without
// addresses, and the outbound connect's errors.
boost::asio::awaitable<base::IoResult<AutoProxyStream>> auto_proxy_connect(
    std::shared_ptr<const app::AppContext> context, const ResolvedOutbound& outbound,
    const Address& target);

// The outbound half alone, as the latency probe uses it: no route decision,
// no counting, no rate limit. The name of a domain target goes to the
// outbound unresolved.
boost::asio::awaitable<base::IoResult<OutboundStream>> connect_proxied(
    const app::AppContext& context, const ResolvedOutbound& outbound, const Address& target);

}  // namespace tarnix::core::proxy
