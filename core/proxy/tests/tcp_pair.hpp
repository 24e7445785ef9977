// Two ends of one loopback TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tarnix::core::proxy::testing {

inline boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>>
tcp_pair() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(ex);
  // The handshake completes in the listen queue; the accept then takes it.
  co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket far = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair(std::move(near), std::move(far));
}

}  // namespace tarnix::core::proxy::testing
