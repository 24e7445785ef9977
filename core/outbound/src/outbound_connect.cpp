#include "core/outbound/outbound_connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <variant>

#include "core/outbound/anytls/anytls_stream.hpp"
#include "core/outbound/obfs/obfs_http_stream.hpp"
#include "core/outbound/shadowtls/shadowtls_client.hpp"
#include "core/outbound/socks5/client.hpp"
#include "core/outbound/vless/user_id.hpp"
#include "core/outbound/vless/vless_stream.hpp"

namespace tarnix::core {

namespace asio = boost::asio;

namespace {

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

asio::awaitable<base::IoResult<OutboundStream>> connect_outbound_stream(
    const ResolvedStream& layer, const relay::RelayConnectOptions& options, const Address& target,
    relay::SocketInfoSlot& slot) {
  // VLESS over XHTTP on HTTP/3 has its own path; it is refused before a
  // socket is opened.
  if (std::holds_alternative<resolved::VlessXhttpH3>(layer))
    co_return std::unexpected(base::IoError::other(std::string(kVlessH3NotGenericText)));

  auto connected = co_await relay::connect_relay(*relay_of(layer), options, slot);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return co_await connect_outbound_over(layer, std::move(*connected), options, target, slot);
}

asio::awaitable<base::IoResult<OutboundStream>> connect_outbound_over(
    const ResolvedStream& layer, relay::RelayStream relay,
    const relay::RelayConnectOptions& options, const Address& target, relay::SocketInfoSlot& slot) {
  if (std::holds_alternative<resolved::VlessXhttpH3>(layer))
    co_return std::unexpected(base::IoError::other(std::string(kVlessH3NotGenericText)));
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
    std::unique_ptr<base::ByteStream> transport = std::make_unique<ObfsHttpStream>(make_obfs_stream(
        std::make_unique<relay::RelayStream>(std::move(relay)), obfs->host, obfs->url));
    co_return OutboundStream(OutboundStream::ShadowsocksObfsHttp{
        shadowsocks::ShadowsocksStream(std::move(transport), obfs->params, target)});
  }
  // ShadowTLS completes its cover handshake here; Shadowsocks then sends
  // nothing until the first write, as over a plain relay.
  if (const auto* stls = std::get_if<resolved::ShadowsocksShadowTls>(&layer)) {
    auto handshake = shadowtls::connect_shadowtls_within(
        *options.context->clock, step_limit(options),
        std::make_unique<relay::RelayStream>(std::move(relay)),
        shadowtls::ShadowTlsSettings{
            .password = stls->password, .sni = stls->sni, .alpn = stls->alpn, .mode = stls->mode});
    auto stream = co_await std::move(handshake);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    std::unique_ptr<base::ByteStream> transport =
        std::make_unique<shadowtls::ShadowTlsStream>(std::move(*stream));
    co_return OutboundStream(OutboundStream::ShadowsocksShadowTls{
        shadowsocks::ShadowsocksStream(std::move(transport), stls->params, target)});
  }
  // VLESS sends nothing yet either: the request header goes out with the
  // first write. The user id is read at every connect, so a bad one fails
  // here rather than when the settings load.
  if (const auto* vless = std::get_if<resolved::Vless>(&layer)) {
    auto user_id = vless::parse_vless_uuid(vless->uuid);
    if (!user_id) co_return std::unexpected(base::IoError::other(std::move(user_id.error())));
    auto stream = vless::make_vless_stream(std::make_unique<relay::RelayStream>(std::move(relay)),
                                           *user_id, target, relay::take_socket_info(slot));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return OutboundStream(OutboundStream::Vless{std::move(*stream)});
  }
  // AnyTLS writes its authentication header and handshake packet here and
  // awaits no reply.
  if (const auto* any = std::get_if<resolved::Anytls>(&layer)) {
    auto handshake = anytls::anytls_connect(std::make_unique<relay::RelayStream>(std::move(relay)),
                                            any->password, any->client_agent, target);
    auto stream = co_await std::move(handshake);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return OutboundStream(OutboundStream::AnyTls{std::move(*stream)});
  }
  // Every form is refused above or connected here.
  std::abort();
}

}  // namespace tarnix::core
