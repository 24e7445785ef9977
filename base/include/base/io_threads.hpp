// A pool of event loops, one thread each. A connection handed to one of them
// stays there: its waits complete on the thread that registered them, with no
// hand-over between threads and no strand, and each loop has its own epoll
// instance, so registering a socket does not contend with the other threads.
//
//   IoThreads pool(4, "tarnix-rt");
//   auto ex = pool.next();                 // round robin over the loops
//   spawn(ex, serve());                    // runs on that loop's thread
//
// Tasks spawned on a loop of a pool run without a strand of their own (one
// thread is already serial); spread_executor() is what accept loops use to
// place each new connection on the next loop of the pool they run in.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::base {

class IoThreads {
 public:
  // Starts `count` loops (at least one); their threads are named
  // "<name>-<index>".
  IoThreads(unsigned count, const std::string& name);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  unsigned size() const { return static_cast<unsigned>(loops_.size()); }
  boost::asio::any_io_executor at(unsigned index) const;
  // The loops in turn.
  boost::asio::any_io_executor next();
  // Ends the loops and joins their threads (not the calling one, when it is
  // one of them). Idempotent.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

// Whether `ex` runs handlers on one thread only: a loop of an IoThreads pool.
bool single_threaded(const boost::asio::any_io_executor& ex);

// The executor a new connection accepted on `ex` should run on: the next loop
// of the pool `ex` belongs to, or `ex` itself outside a pool.
boost::asio::any_io_executor spread_executor(const boost::asio::any_io_executor& ex);

// Every loop of the pool `ex` belongs to, in order; outside a pool `ex` alone.
std::vector<boost::asio::any_io_executor> pool_executors(const boost::asio::any_io_executor& ex);

}  // namespace tarnix::base
