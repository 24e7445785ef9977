// A UDP echo inside a test's own event loop: every datagram goes back to its
// sender until the socket is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <vector>

namespace tarnix::test {

inline boost::asio::awaitable<void> udp_echo_loop(boost::asio::ip::udp::socket& socket) {
  namespace asio = boost::asio;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const auto n = co_await socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from,
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tarnix::test
