// The tunnel of an answered CONNECT: the client connection, starting with
// the bytes the server had already read past the request head, copied both
// ways with the connected target by the inbounds' one copy routine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::inbound::http {

// A stream that yields `prefix` before the bytes of the stream it wraps.
class PrefixedStream final : public base::ByteStream {
 public:
  PrefixedStream(base::Bytes prefix, relay::TcpStream inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    return inner_.write_some(data);
  }
  boost::asio::awaitable<base::IoResult<void>> flush() override { return inner_.flush(); }
  boost::asio::awaitable<base::IoResult<void>> shutdown() override { return inner_.shutdown(); }
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override {
    return inner_.local_address();
  }

 private:
  base::Bytes prefix_;
  std::size_t offset_ = 0;
  relay::TcpStream inner_;
};

// Starts the tunnel on a task of `ex` in `group`; it owns everything handed
// over and closes both connections when the copy ends, whatever its result.
void start_connect_tunnel(const boost::asio::any_io_executor& ex, const base::TaskGroupRef& group,
                          relay::TcpStream client, base::Bytes early_data,
                          proxy::AutoProxyStream target_stream, ResolvedOutbound outbound,
                          std::shared_ptr<base::Clock> clock);

}  // namespace tarnix::core::inbound::http
