// Plain TCP peers on 127.0.0.1 for tests that drive sockets by hand: a
// listener, an echo origin, and the byte helpers that go with them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/unique_fd.hpp"

namespace tarnix::test {

// `fd` is ready for `events` (POLLIN, POLLOUT) within limit_ms.
bool wait_ready(int fd, short events, int limit_ms);

// Nothing listens on 127.0.0.1:`port` any more (a connection is refused)
// within limit_ms: a stopped server closes its listener shortly after.
bool wait_listener_gone(std::uint16_t port, int limit_ms = 5'000);

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
class LoopbackListener {
 public:
  LoopbackListener();
  std::uint16_t port() const;
  // A connection is waiting to be accepted.
  bool pending() const;
  // The next connection, or none within the guard time.
  base::UniqueFd accept(int limit_ms = 10'000) const;

 private:
  base::UniqueFd fd_;
};

// An echo origin on 127.0.0.1: every connection gets its bytes back, and its
// end after the peer's end. Counts the connections it accepted.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_; }

 private:
  void serve();

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// Everything the peer sends until it ends (bounded by a guard time).
base::Bytes read_to_end(int fd);

// The SHA-256 of `data` in lower-case hex.
std::string sha256_hex(base::ByteSpan data);

base::Bytes random_bytes(std::size_t n);

}  // namespace tarnix::test
