// Running coroutine tests on a real multi-threaded io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <vector>

namespace tarnix::base::testing {

// Four threads on one io_context, the strand-based case of the kit (the
// runtime's own loops are one thread each).
inline constexpr int kWorkers = 4;

// Runs `body()` (returning awaitable<void>) on its own strand of an
// io_context served by `threads` threads, the calling one included. Returns
// when the body has ended and every operation it started has completed, so a
// waiter left behind shows up as a hang rather than passing silently. An
// exception from the body is rethrown here.
template <class Body>
void run_async(Body body, int threads = kWorkers) {
  boost::asio::io_context context(threads);
  std::exception_ptr failure;
  boost::asio::co_spawn(boost::asio::make_strand(context), std::move(body),
                        [&failure](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i)
    workers.emplace_back([&context] { context.run(); });
  context.run();
  for (auto& worker : workers)
    worker.join();
  if (failure) std::rethrow_exception(failure);
}

// Continues the calling coroutine on `strand`, after whatever that strand is
// running now. A spawned task runs up to its first wait in one step of its
// strand, so after settle(task.get_executor()) that wait has begun; the code
// that follows runs on the task's strand until its next co_await.
inline boost::asio::awaitable<void> settle(const boost::asio::any_io_executor& strand) {
  co_await boost::asio::post(boost::asio::bind_executor(strand, boost::asio::use_awaitable));
}

// Lets every handler queued on the calling coroutine's executor run first.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(boost::asio::use_awaitable);
}

}  // namespace tarnix::base::testing
