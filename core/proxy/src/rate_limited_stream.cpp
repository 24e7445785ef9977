/*
 * Slows reading by waiting on the limiter for the bytes just read before handing them to the
 * caller.
 */
#include "core/proxy/rate_limited_stream.hpp"

namespace tarnix::core::proxy {

boost::asio::awaitable<base::IoResult<std::size_t>> RateLimitedStream::read_some(
    base::MutableByteSpan buf) {
  auto got = co_await inner_->read_some(buf);
  if (got && *got > 0) co_await limiter_->acquire(static_cast<std::uint32_t>(*got));
  co_return got;
}

}  // namespace tarnix::core::proxy
