// A proxied stream whose reads (outbound to client) spend the outbound's
// shared byte budget; writes, flushes and shutdowns pass straight through, so
// only downloads are limited. Every connection of the outbound draws on the
// same limiter.
#pragma once

#include <memory>

#include "base/byte_stream.hpp"
#include "base/rate_limiter.hpp"

namespace tarnix::core::proxy {

class RateLimitedStream final : public base::ByteStream {
 public:
  RateLimitedStream(std::unique_ptr<base::ByteStream> inner,
                    std::shared_ptr<base::RateLimiter> limiter)
      : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

  // Delivers the bytes once the limiter has taken as many units; a read is
  // never larger than the caller's buffer, so the copy's unit sizes bound
  // each request.
  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override {
    return inner_->wait_readable();
  }
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    return inner_->write_some(data);
  }
  boost::asio::awaitable<base::IoResult<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<base::IoResult<void>> shutdown() override { return inner_->shutdown(); }
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override {
    return inner_->local_address();
  }

 private:
  std::unique_ptr<base::ByteStream> inner_;
  std::shared_ptr<base::RateLimiter> limiter_;
};

}  // namespace tarnix::core::proxy
