/*
 * Opens the TCP connection for a relay leaf and wraps it in one stream type, whichever way it was
 * made. connect_tcp_leaf picks the tunnel or the direct connect by the leaf's variant, and the
 * LeafStream it returns forwards its calls to the stream it holds.
 */
#include "core/relay/leaf_stream.hpp"

#include "core/relay/leaf_socket.hpp"
#include "core/relay/tarwan_connect.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

// The lambda names its return type so that every alternative converts to the common base. The
// reference points into value_ and must not outlive this LeafStream.
base::ByteStream& LeafStream::inner() {
  return std::visit([](auto& stream) -> base::ByteStream& { return stream; }, value_);
}

// Each operation hands back the variant's own awaitable; nothing is added at
// this level.
asio::awaitable<base::IoResult<std::size_t>> LeafStream::read_some(base::MutableByteSpan buf) {
  return inner().read_some(buf);
}
asio::awaitable<base::IoResult<void>> LeafStream::wait_readable() {
  return inner().wait_readable();
}
asio::awaitable<base::IoResult<std::size_t>> LeafStream::write_some(base::ByteSpan data) {
  return inner().write_some(data);
}
asio::awaitable<base::IoResult<void>> LeafStream::shutdown() {
  return inner().shutdown();
}
// inner() is not const, so the const queries visit the variant themselves.
base::IoResult<asio::ip::tcp::endpoint> LeafStream::local_address() const {
  return std::visit([](const auto& stream) { return stream.local_address(); }, value_);
}
base::IoResult<bool> LeafStream::nodelay() const {
  return std::visit([](const auto& stream) { return stream.nodelay(); }, value_);
}

asio::awaitable<base::IoResult<LeafStream>> connect_tcp_leaf(config::RelayLeaf leaf,
                                                             const LeafContext& context) {
  // The variant holds pointers, so get_if yields a pointer to a pointer, hence the double
  // dereference.
  if (const auto* tarwan = std::get_if<const config::TarwanLeaf*>(&leaf)) {
    auto stream = co_await connect_tarwan_tcp(**tarwan, context);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return LeafStream(std::move(*stream));
  }
  const Address& target = *std::get<const Address*>(leaf);
  auto stream = co_await connect_tcp_direct(target, context);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return LeafStream(std::move(*stream));
}

asio::awaitable<base::IoResult<LeafStream>> connect_tcp_leaf(const config::TcpLeaf& leaf,
                                                             const LeafContext& context) {
  // A RelayLeaf carries only a pointer, so the configuration it names must stay alive until the
  // connect has ended.
  const config::RelayLeaf borrowed = config::relay_leaf_of(leaf);
  co_return co_await connect_tcp_leaf(borrowed, context);
}

}  // namespace tarnix::core::relay
