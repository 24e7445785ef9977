// A proxied stream that counts its bytes into the context's shared traffic
// counters: every read that delivers n > 0 bytes adds n to rx, every write
// the inner stream accepts with n bytes adds n to tx. Counts are plaintext
// bytes at this interface; the additions are relaxed atomics, so readers may
// see the two fields at slightly different moments.
#pragma once

#include <memory>

#include "base/byte_stream.hpp"
#include "core/app/app_context.hpp"

namespace tarnix::core::proxy {

class CountedStream final : public base::ByteStream {
 public:
  CountedStream(std::unique_ptr<base::ByteStream> inner,
                std::shared_ptr<app::TrafficCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override {
    return inner_->wait_readable();
  }
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  base::ByteStream& inner() { return *inner_; }

 private:
  std::unique_ptr<base::ByteStream> inner_;
  std::shared_ptr<app::TrafficCounters> counters_;
};

}  // namespace tarnix::core::proxy
