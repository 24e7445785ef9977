/*
 * Runs a fixed set of io_contexts, each on a thread of its own, and hands out their executors by
 * index or in turn. Each context carries a service that points back to its pool, which is how the
 * free functions get from an executor to the pool. They treat an executor from outside a pool as a
 * set of one.
 */
#include "base/io_threads.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace tarnix::base {

namespace asio = boost::asio;

namespace {

// Marks an io_context as one loop of a pool, and names the pool.
class PoolMember : public asio::execution_context::service {
 public:
  using key_type = PoolMember;
  // Asio's service registry uses key_type and id to tell this service from others.
  static inline asio::execution_context::id id;

  // The default is there for use_service, which must be able to construct the service from the
  // context alone.
  explicit PoolMember(asio::execution_context& context, IoThreads* pool = nullptr)
      : service(context), pool(pool) {}
  IoThreads* const pool;

 private:
  void shutdown() override {}
};

IoThreads* pool_of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& context = asio::query(ex, asio::execution::context);
  // Checked first because use_service would otherwise add a PoolMember with a null pool to a
  // foreign context.
  if (!asio::has_service<PoolMember>(context)) return nullptr;
  return asio::use_service<PoolMember>(context).pool;
}

}  // namespace

struct IoThreads::Loop {
  // A concurrency hint of 1 lets the loop keep handlers posted from its own
  // thread in a private queue.
  asio::io_context context{1};
  // Keeps run() from returning while the loop has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

IoThreads::IoThreads(unsigned count, const std::string& name) {
  if (count == 0) count = 1;
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    asio::make_service<PoolMember>(loop->context, this);
    loops_.push_back(std::move(loop));
  }
  // Threads start only after loops_ is complete, so a handler that calls next() or at() never sees
  // the vector change. Each Loop is its own heap object, which keeps the captured reference valid.
  for (unsigned i = 0; i < count; ++i) {
    Loop& loop = *loops_[i];
    loop.thread = std::thread([&loop, thread_name = fmt::format("{}-{}", name, i)] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      loop.context.run();
    });
  }
}

IoThreads::~IoThreads() {
  stop();
}

asio::any_io_executor IoThreads::at(unsigned index) const {
  return loops_.at(index)->context.get_executor();
}

asio::any_io_executor IoThreads::next() {
  // Relaxed order is enough, as the counter only spreads load. With three loops, counts 2, 3 and 4
  // pick loops 2, 0 and 1.
  const unsigned index = next_.fetch_add(1, std::memory_order_relaxed) % size();
  return loops_[index]->context.get_executor();
}

void IoThreads::stop() {
  // Every loop is told to stop before the first join, so they wind down together.
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (!loop->thread.joinable()) continue;
    if (loop->thread.get_id() == std::this_thread::get_id())
      loop->thread.detach();  // returns from run() once this handler is done
    else
      loop->thread.join();
  }
}

bool single_threaded(const asio::any_io_executor& ex) {
  return pool_of(ex) != nullptr;
}

asio::any_io_executor spread_executor(const asio::any_io_executor& ex) {
  IoThreads* pool = pool_of(ex);
  return pool ? pool->next() : ex;
}

std::vector<asio::any_io_executor> pool_executors(const asio::any_io_executor& ex) {
  IoThreads* pool = pool_of(ex);
  if (!pool) return {ex};
  std::vector<asio::any_io_executor> loops;
  loops.reserve(pool->size());
  for (unsigned i = 0; i < pool->size(); ++i)
    loops.push_back(pool->at(i));
  return loops;
}

}  // namespace tarnix::base
