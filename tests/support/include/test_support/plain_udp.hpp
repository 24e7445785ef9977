// A blocking UDP socket for a test's own side of an exchange, with a bounded
// receive, so a lost datagram fails the test instead of hanging it.
#pragma once

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarnix::test {

class PlainUdp {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  explicit PlainUdp(const Endpoint& local = Endpoint(boost::asio::ip::address_v4::loopback(), 0))
      : socket_(io_) {
    socket_.open(local.protocol());
    socket_.bind(local);
  }
  explicit PlainUdp(const boost::asio::ip::address& ip) : PlainUdp(Endpoint(ip, 0)) {}

  Endpoint local() const { return socket_.local_endpoint(); }
  void send_to(std::span<const std::uint8_t> datagram, const Endpoint& to) {
    socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to);
  }
  // The next datagram and its sender, or nothing within `limit`.
  std::optional<std::pair<std::vector<std::uint8_t>, Endpoint>> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    Endpoint from;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buf), from);
    buf.resize(n);
    return std::make_pair(std::move(buf), from);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace tarnix::test
