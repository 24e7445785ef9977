#pragma once

// One blocking client connection to the origin: direct, through a SOCKS5
// proxy (no authentication, CONNECT to the origin's address), straight to a
// Shadowsocks server (shadowsocks_framing.hpp), or to an HTTP proxy (the
// connection is the proxy's; only the HTTP test uses it, with absolute URIs). Connecting gives up
// after 10 s, and any single read or write that blocks for 30 s fails, so a stuck proxy cannot hang
// a benchmark run. Reads and writes carry the origin's bytes on every path.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "endpoint.hpp"
#include "shadowsocks_framing.hpp"

namespace tarnix::bench {

// At most one of socks, shadowsocks and http_proxy; the route outlives its
// connections.
struct Route {
  Endpoint target;
  std::optional<Endpoint> socks;
  std::optional<ShadowsocksServer> shadowsocks;
  std::optional<Endpoint> http_proxy;
};

class Conn {
 public:
  // Connects and, through a proxy, finishes the SOCKS5 handshake, so the
  // first byte written is the first byte the origin reads. To a Shadowsocks
  // server the request goes out with the first write.
  static std::expected<Conn, std::string> open(const Route& route, bool nodelay);

  Conn(Conn&& other) noexcept : fd_(other.fd_), shadowsocks_(std::move(other.shadowsocks_)) {
    other.fd_ = -1;
  }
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
  std::unique_ptr<ShadowsocksFraming> shadowsocks_;  // null on the other paths
};

}  // namespace tarnix::bench
