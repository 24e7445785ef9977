#include "idle_http1_connection.hpp"

#include <atomic>

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

namespace {

// Who has the connection: nobody yet (the watch runs), a request, or the
// watch, which saw the server end it.
enum Phase : int { kResting, kClaimed, kEnded };

}  // namespace

struct IdleHttp1Connection::State {
  std::atomic<int> phase{kResting};
  // The stream became readable while it rested (set by the watch only).
  std::atomic<bool> spoke{false};
  std::unique_ptr<base::ByteStream> stream;
};

IdleHttp1Connection::IdleHttp1Connection(const asio::any_io_executor& ex,
                                         std::unique_ptr<base::ByteStream> stream)
    : state_(std::make_shared<State>()) {
  state_->stream = std::move(stream);
  watch_ = base::spawn(ex, watch(state_));
}

bool IdleHttp1Connection::ended() const {
  return state_->phase.load() == kEnded;
}

bool IdleHttp1Connection::claim() {
  int resting = kResting;
  return state_->phase.compare_exchange_strong(resting, kClaimed);
}

asio::awaitable<std::unique_ptr<base::ByteStream>> IdleHttp1Connection::take_stream() {
  watch_.abort();
  // The watch waits inside the stream; it must be out before anyone else
  // reads or writes.
  co_await watch_.wait_finished();
  std::unique_ptr<base::ByteStream> stream = std::move(state_->stream);
  // Readable at the moment of the claim: closed, reset or out of step.
  if (state_->spoke.load()) stream.reset();
  co_return stream;
}

asio::awaitable<void> IdleHttp1Connection::watch(std::shared_ptr<State> state) {
  // An error is as final as the end of the stream or stray bytes; which one
  // it was does not matter.
  co_await state->stream->wait_readable();
  state->spoke.store(true);
  int resting = kResting;
  if (state->phase.compare_exchange_strong(resting, kEnded)) state->stream.reset();
}

}  // namespace tarnix::core::inbound::http
