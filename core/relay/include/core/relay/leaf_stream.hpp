// The connected leaf at the bottom of a relay chain: an OS TCP stream, or a
// TCP connection through a tarwan tunnel. Owned by one task; dropping it
// closes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <variant>

#include "base/byte_stream.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/tarwan_stream.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::relay {

class LeafStream final : public base::ByteStream {
 public:
  using Tcp = TcpStream;
  using Tarwan = TarwanTcpStream;
  using Variant = std::variant<Tcp, Tarwan>;

  explicit LeafStream(Tcp tcp) : value_(std::move(tcp)) {}
  explicit LeafStream(Tarwan tarwan) : value_(std::move(tarwan)) {}
  LeafStream(LeafStream&&) noexcept = default;
  LeafStream& operator=(LeafStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // TCP_NODELAY read back from the socket.
  base::IoResult<bool> nodelay() const;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

 private:
  base::ByteStream& inner();

  Variant value_;
};

// Connects the leaf of a relay chain: a plain address with connect_tcp_direct
// (the Tcp variant), a tarwan leaf with connect_tarwan_tcp (the Tarwan
// variant). Errors of either are returned unchanged.
boost::asio::awaitable<base::IoResult<LeafStream>> connect_tcp_leaf(config::RelayLeaf leaf,
                                                                    const LeafContext& context);
boost::asio::awaitable<base::IoResult<LeafStream>> connect_tcp_leaf(const config::TcpLeaf& leaf,
                                                                    const LeafContext& context);

}  // namespace tarnix::core::relay
