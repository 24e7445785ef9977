#include "core/outbound/outbound_connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <variant>

#include "core/outbound/obfs/obfs_http_stream.hpp"
#include "core/outbound/socks5/client.hpp"

namespace tarnix::core {

namespace asio = boost::asio;

namespace {

IoError not_available(std::string_view form) {
  return IoError::custom(IoKind::Unsupported,
                         fmt::format("{} outbound is not available yet", form));
}

// The time limit of the steps after the relay connect. A time-out too large
// for the clock is taken as none, as the relay connect does.
base::Clock::duration step_limit(const relay::RelayConnectOptions& options) {
  return std::min(options.connect_timeout,
                  std::chrono::duration_cast<base::Clock::duration>(relay::kFarDeadline));
}

// The relay chain under the protocol; null for the form that has none here.
const config::RelayConfig* relay_of(const ResolvedStream& layer) {
  return std::visit(
      [](const auto& form) -> const config::RelayConfig* {
        if constexpr (requires { form.relay; })
          return &form.relay;
        else
          return nullptr;
      },
      layer);
}

}  // namespace

asio::awaitable<IoResult<OutboundStream>> connect_outbound_stream(
    const ResolvedStream& layer, const relay::RelayConnectOptions& options, const Address& target,
    relay::SocketInfoSlot& slot) {
  // Forms that cannot succeed are refused before a socket is opened. The
  // ShadowTLS, AnyTLS and VLESS forms get their branches below once their
  // protocol streams exist.
  if (std::holds_alternative<resolved::VlessXhttpH3>(layer))
    co_return std::unexpected(IoError::other(std::string(kVlessH3NotGenericText)));
  if (std::holds_alternative<resolved::ShadowsocksShadowTls>(layer))
    co_return std::unexpected(not_available("shadowsocks+shadowtls"));
  if (std::holds_alternative<resolved::Anytls>(layer))
    co_return std::unexpected(not_available("anytls"));
  if (std::holds_alternative<resolved::Vless>(layer))
    co_return std::unexpected(not_available("vless"));

  auto connected = co_await relay::connect_relay(*relay_of(layer), options, slot);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  relay::RelayStream relay = std::move(*connected);

  if (const auto* socks = std::get_if<resolved::Socks5>(&layer)) {
    auto handshake =
        socks5::socks5_handshake_within(*options.context->clock, step_limit(options), relay,
                                        socks5::Command::Connect, target, socks->auth);
    // The bound address of the reply is of no use for a CONNECT.
    auto bound = co_await std::move(handshake);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    co_return OutboundStream(OutboundStream::Plain{std::move(relay)});
  }

  // The Shadowsocks forms send nothing yet: the salt and the request header
  // go out with the first write.
  if (const auto* ss = std::get_if<resolved::Shadowsocks>(&layer)) {
    auto transport = std::make_unique<relay::RelayStream>(std::move(relay));
    co_return OutboundStream(OutboundStream::Shadowsocks{
        shadowsocks::ShadowsocksStream(std::move(transport), ss->params, target)});
  }
  if (const auto* obfs = std::get_if<resolved::ShadowsocksObfs>(&layer)) {
    std::unique_ptr<ByteStream> transport = std::make_unique<ObfsHttpStream>(make_obfs_stream(
        std::make_unique<relay::RelayStream>(std::move(relay)), obfs->host, obfs->url));
    co_return OutboundStream(OutboundStream::ShadowsocksObfsHttp{
        shadowsocks::ShadowsocksStream(std::move(transport), obfs->params, target)});
  }
  // Every form is refused above or connected here.
  std::abort();
}

}  // namespace tarnix::core
