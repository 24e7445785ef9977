// The connected leaf at the bottom of a relay chain: an OS TCP stream, or (by
// its own issue) a user-space TCP socket inside a tarwan tunnel. Owned by one
// task; dropping it closes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <variant>

#include "core/common/byte_stream.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::relay {

class LeafStream final : public ByteStream {
 public:
  using Tcp = TcpStream;
  using Variant = std::variant<Tcp>;

  explicit LeafStream(Tcp tcp) : value_(std::move(tcp)) {}
  LeafStream(LeafStream&&) noexcept = default;
  LeafStream& operator=(LeafStream&&) noexcept = default;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // TCP_NODELAY read back from the socket.
  IoResult<bool> nodelay() const;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

 private:
  ByteStream& inner();

  Variant value_;
};

// Connects the leaf of a relay chain: a plain address with connect_tcp_direct
// (the Tcp variant). A tarwan leaf fails with kind Unsupported,
// "tarwan leaf is not available yet", until the tunnel exists.
boost::asio::awaitable<IoResult<LeafStream>> connect_tcp_leaf(config::RelayLeaf leaf,
                                                              const LeafContext& context);
boost::asio::awaitable<IoResult<LeafStream>> connect_tcp_leaf(const config::TcpLeaf& leaf,
                                                              const LeafContext& context);

IoError tarwan_not_available();

}  // namespace tarnix::core::relay
