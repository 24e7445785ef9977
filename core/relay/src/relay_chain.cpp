#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "core/relay/reality_layer.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/tarmux_connect.hpp"
#include "core/relay/tls_layer.hpp"

// Building the layers of a relay chain over its connected leaf: one builder
// per RelayConfig variant.
namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

base::IoError layer_not_available(std::string_view tag) {
  return base::IoError::custom(base::IoKind::Unsupported,
                               fmt::format("relay layer {} is not available yet", tag));
}

// One chain builder per RelayConfig variant.

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf, const config::TcpRecord&,
                                                         const LeafContext&) {
  co_return RelayStream(std::move(leaf));
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf, const config::TarwanLeaf&,
                                                         const LeafContext&) {
  co_return RelayStream(std::move(leaf));
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::TlsRecord& layer,
                                                         const LeafContext&) {
  base::IoResult<std::unique_ptr<base::ByteStream>> inner =
      std::make_unique<LeafStream>(std::move(leaf));
  auto handshake = connect_tls_layer(std::move(inner), tls_layer_settings(layer));
  auto stream = co_await std::move(handshake);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return RelayStream(std::move(*stream));
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::RealityRecord& layer,
                                                         const LeafContext&) {
  base::IoResult<std::unique_ptr<base::ByteStream>> inner =
      std::make_unique<LeafStream>(std::move(leaf));
  auto handshake = connect_reality_layer(std::move(inner), reality_layer_settings(layer));
  auto stream = co_await std::move(handshake);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return RelayStream(std::move(*stream));
}

// A session of its own, carrying this one stream.
asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream leaf,
                                                         const config::TarmuxRelay& layer,
                                                         const LeafContext& context) {
  return connect_tarmux(std::move(leaf), layer, context);
}

asio::awaitable<base::IoResult<RelayStream>> build_chain(LeafStream, const config::XhttpRelay&,
                                                         const LeafContext&) {
  co_return std::unexpected(layer_not_available("xhttp"));
}

}  // namespace

asio::awaitable<base::IoResult<RelayStream>> connect_relay_chain(LeafStream leaf,
                                                                 const config::RelayConfig& relay,
                                                                 const LeafContext& context) {
  // The builder coroutine takes the leaf over when it is made; it is awaited
  // in a statement of its own.
  auto build = std::visit(
      [&](const auto& layer) { return build_chain(std::move(leaf), layer, context); }, relay);
  co_return co_await std::move(build);
}

}  // namespace tarnix::core::relay
