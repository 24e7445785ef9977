/*
 * Runs one thread per client, each repeating its cycle until a shared deadline, and sums up what
 * they completed. Threads count locally and add to the atomics once at the end, so counting causes
 * no contention.
 */
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "client_tests.hpp"

namespace tarnix::bench {

LoopTotals run_closed_loop(
    unsigned clients, double seconds,
    const std::function<CycleResult(unsigned client, std::uint64_t round)>& cycle) {
  using Clock = std::chrono::steady_clock;
  std::latch start(1);
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mutex;
  std::string first_error;
  // Written before the latch opens, so every thread sees the final value without a lock, and
  // thread creation does not eat into the run.
  Clock::time_point deadline{};

  std::vector<std::thread> threads;
  threads.reserve(clients);
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      start.wait();
      std::uint64_t ok = 0;
      std::uint64_t bad = 0;
      for (std::uint64_t round = 0; Clock::now() < deadline; ++round) {
        auto result = cycle(c, round);
        // A cycle that ends late is dropped whole, error included.
        if (Clock::now() > deadline) break;
        ok += result.completed;
        if (result.error) {
          ++bad;
          std::lock_guard lock(mutex);
          if (first_error.empty()) first_error = std::move(*result.error);
        }
      }
      completed += ok;
      failed += bad;
    });
  }
  deadline = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  start.count_down();
  for (auto& t : threads)
    t.join();
  return {completed.load(), failed.load(), std::move(first_error)};
}

}  // namespace tarnix::bench
