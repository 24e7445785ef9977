#include "origin.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire.hpp"

namespace tarnix::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as values: an exception per closed connection would cost
// more than the connection itself in the rate test.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Every download is served from this one buffer; its content is arbitrary.
const std::vector<unsigned char>& download_data() {
  static const std::vector<unsigned char> data(kBulkChunk, 0xa5);
  return data;
}

// Reads and drops whatever still comes until the client closes.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<unsigned char, 512> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (ec) co_return;
  }
}

asio::awaitable<void> serve_download(tcp::socket& socket, std::uint64_t count) {
  const auto& data = download_data();
  while (count > 0) {
    auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), count));
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(data.data(), chunk), kAwait);
    if (ec) co_return;
    count -= n;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  co_await drain(socket);
}

asio::awaitable<void> serve_upload(tcp::socket& socket, std::uint64_t count) {
  std::vector<unsigned char> buf(kBulkChunk);
  std::uint64_t got = 0;
  while (got < count) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
    if (ec) co_return;
    got += n;
  }
  static constexpr std::array<unsigned char, 1> kDone{kUploadDone};
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kDone), kAwait);
  if (ec) co_return;
  co_await drain(socket);
}

asio::awaitable<void> serve_echo(tcp::socket& socket) {
  // Small on purpose: echo carries round trips, and an idle test may hold
  // thousands of these buffers.
  std::array<unsigned char, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
    if (rec) co_return;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kAwait);
    if (wec) co_return;
  }
}

bool asks_to_close(std::string_view head) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    constexpr std::string_view kField = "connection:";
    if (line.size() < kField.size() || strncasecmp(line.data(), kField.data(), kField.size()) != 0)
      continue;
    auto value = line.substr(kField.size());
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    return value.size() >= 5 && strncasecmp(value.data(), "close", 5) == 0;
  }
  return false;
}

// HTTP/1.1 GETs of "/N" or an absolute URI ending in "/N", answered with N
// bytes (at most one bulk chunk). Like common servers it keeps the
// connection for the next request, and answers a request that asks to close
// with "Connection: close" before it closes.
asio::awaitable<void> serve_http(tcp::socket& socket, std::string buffer) {
  const auto& data = download_data();
  std::array<char, 4096> chunk{};
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
      if (ec) co_return;
      buffer.append(chunk.data(), n);
    }
    const std::string_view head(buffer.data(), end + 2);
    const auto target = head.substr(0, head.find("\r\n"));
    const auto path_end = target.rfind(' ');
    const auto slash = target.rfind('/', path_end);
    std::size_t size = 0;
    if (path_end == std::string_view::npos || slash == std::string_view::npos ||
        std::from_chars(target.data() + slash + 1, target.data() + path_end, size).ec !=
            std::errc{})
      co_return;
    size = std::min(size, data.size());
    const bool close = asks_to_close(head);
    buffer.erase(0, end + 4);
    const auto answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n", size,
                                    close ? "Connection: close\r\n" : "");
    std::array<asio::const_buffer, 2> out{asio::buffer(answer), asio::buffer(data.data(), size)};
    auto [ec, n] = co_await asio::async_write(socket, out, kAwait);
    if (ec) co_return;
    if (close) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await drain(socket);
      co_return;
    }
  }
}

asio::awaitable<void> serve(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::array<unsigned char, kHeaderSize> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAwait);
  if (ec) co_return;
  switch (static_cast<char>(header[0])) {
    case kOpDownload:
      co_await serve_download(socket, decode_count(header));
      break;
    case kOpUpload:
      co_await serve_upload(socket, decode_count(header));
      break;
    case kOpEcho:
      co_await serve_echo(socket);
      break;
    case kHttpGet:
      co_await serve_http(socket, std::string(header.begin(), header.end()));
      break;
    default:
      break;
  }
}

// Each worker context, run by one thread, accepts on its own listening socket
// of one SO_REUSEPORT group and serves what it accepted itself: the kernel
// spreads connections over the workers, and no connection is handed between
// threads or shares a lock with another.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  auto executor = acceptor.get_executor();
  asio::steady_timer backoff(executor);
  for (;;) {
    tcp::socket socket(executor);
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or a connection reset before it was taken: wait a
      // little rather than spin, and keep serving the rest.
      fmt::print(stderr, "origin: accept: {}\n", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kAwait);
      continue;
    }
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

std::expected<tcp::acceptor, std::string> open_listener(asio::io_context& context,
                                                        const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return std::unexpected(fmt::format("listen: SO_REUSEPORT: {}", std::strerror(errno)));
    }
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("listen: {}", ec.message()));
  return acceptor;
}

}  // namespace

std::expected<void, std::string> run_origin(const Endpoint& listen, unsigned threads) {
  std::vector<std::unique_ptr<asio::io_context>> workers;
  for (unsigned i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<asio::io_context>(1));
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &listen.addr, listen.len);
  endpoint.resize(listen.len);

  // Members of an SO_REUSEPORT group share the port silently, so a stale
  // origin still listening would take a share of the connections. A plain
  // socket cannot bind beside a listener; if this one can, the port is ours.
  {
    tcp::acceptor probe(*workers[0]);
    boost::system::error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return std::unexpected(fmt::format("listen: {}", ec.message()));
  }

  std::vector<tcp::acceptor> acceptors;
  for (auto& w : workers) {
    auto acceptor = open_listener(*w, endpoint);
    if (!acceptor) return std::unexpected(acceptor.error());
    acceptors.push_back(std::move(*acceptor));
  }
  for (auto& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor), asio::detached);
  }

  asio::signal_set signals(*workers[0], SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& w : workers)
      w->stop();
  });

  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (auto& w : workers)
    pool.emplace_back([&context = *w] { context.run(); });
  for (auto& t : pool)
    t.join();
  return {};
}

}  // namespace tarnix::bench
