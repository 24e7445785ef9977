#pragma once

// One blocking client connection to the origin, direct or through a SOCKS5
// proxy (no authentication, CONNECT to the origin's address). Connecting gives
// up after 10 s, and any single read or write that blocks for 30 s fails, so a
// stuck proxy cannot hang a benchmark run.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "endpoint.hpp"

namespace tarnix::bench {

struct Route {
  Endpoint target;
  std::optional<Endpoint> socks;
};

class Conn {
 public:
  // Connects and, through a proxy, finishes the SOCKS5 handshake, so the
  // first byte written is the first byte the origin reads.
  static std::expected<Conn, std::string> open(const Route& route, bool nodelay);

  Conn(Conn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  std::expected<void, std::string> write_all(std::span<const unsigned char> data);
  // 0 means the peer's end of stream.
  std::expected<std::size_t, std::string> read_some(std::span<unsigned char> buf);
  std::expected<void, std::string> read_exact(std::span<unsigned char> buf);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  std::expected<void, std::string> socks5_connect(const Endpoint& target);

  int fd_ = -1;
};

}  // namespace tarnix::bench
