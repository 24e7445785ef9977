/*
 * Gives tests bounded socket waits, a loopback listener, an echo server, and helpers for reading,
 * hashing and random data. The listener's accept() and pending() and read_to_end() all wait
 * through wait_ready(). EchoServer accepts on one thread and echoes each connection on a thread of
 * its own, which its destructor joins.
 */
#include "test_support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "test_support/hex.hpp"

namespace tarnix::test {

// A hang-up or socket error also makes poll return 1, so true means the next call will not wait,
// not that data has come. A limit of 0 only looks.
bool wait_ready(int fd, short events, int limit_ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, limit_ms) == 1;
}

bool wait_listener_gone(std::uint16_t port, int limit_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Only a refused connect proves that nobody listens; after a success or another error the loop
    // tries again with a new socket.
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LoopbackListener::LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, which port() reads back.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 64) != 0)
    fd_ = base::UniqueFd();
}

std::uint16_t LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool LoopbackListener::pending() const {
  return wait_ready(fd_.get(), POLLIN, 0);
}

base::UniqueFd LoopbackListener::accept(int limit_ms) const {
  if (!wait_ready(fd_.get(), POLLIN, limit_ms)) return base::UniqueFd();
  return base::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// serve() uses the other members as soon as the thread starts, so they must be constructed before
// thread_.
EchoServer::EchoServer() : thread_([this] { serve(); }) {}

EchoServer::~EchoServer() {
  stop_ = true;
  // The accepting thread ends first, so connections_ cannot grow while it is being joined. Each
  // join then waits until that connection has ended.
  thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : connections_)
    t.join();
}

void EchoServer::serve() {
  while (!stop_) {
    // The short limit lets the loop look at stop_ again about every 50 ms while no client comes.
    auto c = listener_.accept(50);
    if (!c) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([fd = std::move(c)] {
      std::vector<char> buf(65536);
      for (;;) {
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // send may take only a part: with n = 1000 and 600 bytes taken, the next call starts at
        // 600 with 400 left.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(fd.get(), buf.data() + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += w;
        }
      }
      ::shutdown(fd.get(), SHUT_WR);
    });
  }
}

base::Bytes read_to_end(int fd) {
  base::Bytes out;
  std::uint8_t buf[4096];
  // The 10 s limit starts anew for each piece. End of stream, an error and a time-out all return
  // what has arrived so far.
  while (wait_ready(fd, POLLIN, 10'000)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string sha256_hex(base::ByteSpan data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(base::ByteSpan(digest, len), "");
}

base::Bytes random_bytes(std::size_t n) {
  base::Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

}  // namespace tarnix::test
