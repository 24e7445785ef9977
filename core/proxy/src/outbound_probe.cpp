/*
 * Probes an outbound by giving probe_latency a connect step that goes through connect_proxied to
 * port 80 of the host.
 */
#include "core/proxy/outbound_probe.hpp"

#include "core/proxy/auto_proxy.hpp"

namespace tarnix::core::proxy {

namespace asio = boost::asio;

asio::awaitable<ProbeOutcome> probe_outbound(std::shared_ptr<const app::AppContext> context,
                                             ResolvedOutbound outbound, std::string host,
                                             std::shared_ptr<base::Clock> clock) {
  const Address target = Address::domain(host, 80);
  // The lambda captures by reference; that holds because this frame owns its parameters by value
  // and awaits the probe to its end.
  ProbeConnect connect =
      [&]() -> asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> {
    auto stream = co_await connect_proxied(*context, outbound, target);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::make_unique<OutboundStream>(std::move(*stream));
  };
  co_return co_await probe_latency(std::move(connect), host, *clock);
}

}  // namespace tarnix::core::proxy
