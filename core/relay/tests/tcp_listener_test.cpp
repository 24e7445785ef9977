/*
 * Binds groups of TCP listeners on loopback and probes them with raw client sockets. With three
 * loops the group must share one port and spread connections: the test first drains the queues
 * synchronously, then lets each listener accept through a coroutine on its own loop. A port that
 * another socket listens on must be refused, and one loop must give one listener without
 * SO_REUSEPORT.
 */
#include "core/relay/tcp_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <vector>

#include "base/io_threads.hpp"
#include "base/task.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Port 0 lets the kernel choose a free port, so the real number has to be read back after the
// bind.
const tcp::endpoint kAnyLoopbackPort(asio::ip::make_address("127.0.0.1"), 0);

int reuse_port_of(tcp::acceptor& listener) {
  // Stays -1 when getsockopt fails, which matches neither the 1 nor the 0 the tests compare with.
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &value, &len);
  return value;
}

// Accepts `count` connections on `listener`'s own loop.
asio::awaitable<int> accept_count(tcp::acceptor& listener, int count) {
  int accepted = 0;
  for (; accepted < count; ++accepted) {
    tcp::socket socket(listener.get_executor());
    // as_tuple hands the error back as a value instead of throwing, so a failed accept ends the
    // loop with the count reached so far.
    auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_return accepted;
}

TEST(TcpListeners, OnePerLoopOnOnePortAndTheKernelSpreadsConnections) {
  base::IoThreads pool(3, "listen-test");
  const auto loops = base::pool_executors(pool.at(0));
  auto listeners = bind_tcp_listeners(kAnyLoopbackPort, {}, loops);
  ASSERT_TRUE(listeners) << listeners.error().display();
  ASSERT_EQ(listeners->size(), 3u);
  const auto port = (*listeners)[0].local_endpoint().port();
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ((*listeners)[i].local_endpoint().port(), port);
    EXPECT_EQ((*listeners)[i].get_executor(), loops[i]);
    EXPECT_EQ(reuse_port_of((*listeners)[i]), 1);
  }

  // The kernel completes these connects from the listen backlog, so blocking calls succeed here
  // although nothing accepts yet.
  constexpr int kClients = 96;
  std::vector<testing::Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const tcp::endpoint to(kAnyLoopbackPort.address(), port);
    ASSERT_EQ(::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())), 0);
    clients.push_back(std::move(fd));
  }
  // Every connection waits in exactly one listener's queue: take each
  // queue's connections without waiting until all are counted.
  std::map<unsigned, int> per_listener;
  int total = 0;
  for (unsigned i = 0; i < 3; ++i) {
    tcp::acceptor& listener = (*listeners)[i];
    // An accept on an empty queue now returns an error instead of blocking, which is what ends the
    // inner loop.
    listener.non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(listener.get_executor());
      listener.accept(socket, ec);
      if (ec) break;
      // The entry is created by the first connection, so the map's size is the number of listeners
      // that received something.
      ++per_listener[i];
      ++total;
    }
  }
  EXPECT_EQ(total, kClients);
  EXPECT_GE(per_listener.size(), 2u) << "every connection went to one listener";

  // Each listener accepts on its own loop.
  std::vector<std::future<int>> counts;
  for (unsigned i = 0; i < 3; ++i) {
    std::promise<int> done;
    counts.push_back(done.get_future());
    tcp::acceptor& listener = (*listeners)[i];
    listener.non_blocking(false);
    // The handler sets n to 1 after one accept and 0 after an accept error.
    asio::co_spawn(
        loops[i], accept_count(listener, 1),
        [done = std::move(done)](std::exception_ptr, int n) mutable { done.set_value(n); });
  }
  // The kernel picks the listener, so clients keep coming until all three futures are ready. With
  // an even spread, the chance that one listener gets none of 24 is about 3 * (2/3)^24, below 0.02
  // %.
  for (int i = 0; i < 24; ++i) {
    testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const tcp::endpoint to(kAnyLoopbackPort.address(), port);
    ASSERT_EQ(::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())), 0);
    clients.push_back(std::move(fd));
    bool all = true;
    for (auto& c : counts)
      all = all && c.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    if (all) break;
  }
  for (auto& c : counts) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(c.get(), 1);
  }
  pool.stop();
}

TEST(TcpListeners, APortAnotherSocketHoldsIsRefused) {
  base::IoThreads pool(2, "listen-test");
  const auto loops = base::pool_executors(pool.at(0));
  // A plain listener, and one that set SO_REUSEPORT itself and would
  // otherwise let the group in beside it.
  for (const bool other_reuses_port : {false, true}) {
    SCOPED_TRACE(other_reuses_port);
    testing::Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (other_reuses_port) ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ASSERT_EQ(::bind(other.get(), kAnyLoopbackPort.data(),
                     static_cast<socklen_t>(kAnyLoopbackPort.size())),
              0);
    ASSERT_EQ(::listen(other.get(), 4), 0);
    tcp::endpoint held;
    // Offers the endpoint's whole storage; getsockname then sets the length it used, and resize
    // cuts the endpoint to that.
    socklen_t len = static_cast<socklen_t>(held.capacity());
    ASSERT_EQ(::getsockname(other.get(), held.data(), &len), 0);
    held.resize(len);

    auto listeners = bind_tcp_listeners(held, {}, loops);
    ASSERT_FALSE(listeners);
    EXPECT_EQ(listeners.error().code(), std::errc::address_in_use);
  }
  pool.stop();
}

TEST(TcpListeners, OneLoopGetsAPlainListener) {
  asio::io_context io;
  auto listeners =
      bind_tcp_listeners(kAnyLoopbackPort, {}, base::pool_executors(io.get_executor()));
  ASSERT_TRUE(listeners) << listeners.error().display();
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(reuse_port_of(listeners->front()), 0);
  // With no loops at all the result is an error, not an empty group.
  EXPECT_FALSE(bind_tcp_listeners(kAnyLoopbackPort, {}, {}));
}

}  // namespace
}  // namespace tarnix::core::relay
