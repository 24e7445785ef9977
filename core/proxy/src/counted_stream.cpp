/*
 * Passes calls on to an inner stream and adds the bytes moved by reads and writes to the traffic
 * counters.
 */
#include "core/proxy/counted_stream.hpp"

#include <atomic>

namespace tarnix::core::proxy {

boost::asio::awaitable<base::IoResult<std::size_t>> CountedStream::read_some(
    base::MutableByteSpan buf) {
  auto n = co_await inner_->read_some(buf);
  // A failed or empty read leaves the total alone. Relaxed order is enough, as the counter is a
  // mere tally and publishes no other data.
  if (n && *n > 0) counters_->rx.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

boost::asio::awaitable<base::IoResult<std::size_t>> CountedStream::write_some(base::ByteSpan data) {
  auto n = co_await inner_->write_some(data);
  if (n && *n > 0) counters_->tx.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

boost::asio::awaitable<base::IoResult<void>> CountedStream::flush() {
  return inner_->flush();
}

boost::asio::awaitable<base::IoResult<void>> CountedStream::shutdown() {
  return inner_->shutdown();
}

base::IoResult<boost::asio::ip::tcp::endpoint> CountedStream::local_address() const {
  return inner_->local_address();
}

}  // namespace tarnix::core::proxy
