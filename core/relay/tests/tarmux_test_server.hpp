// The tarmux test server of tests/peers (Python, written apart from this
// code) on loopback for the connection and pool tests: its streams go to
// --backend or to its built-in echo; the control file sends go-away or
// closes every connection; the log counts the connections it accepted.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/task.hpp"
#include "core/config/relay_config.hpp"
#include "python_test_peer.hpp"

namespace tarnix::core::relay::testing {

inline constexpr std::string_view kTarmuxPsk = "pool-psk";

class TarmuxTestServer {
 public:
  // `backend`: 0 for the server's own echo.
  explicit TarmuxTestServer(std::vector<std::string> extra = {}, std::uint16_t backend = 0,
                            std::string psk = std::string(kTarmuxPsk),
                            std::vector<std::string> route = {"hop-a"})
      : psk_(std::move(psk)),
        route_(std::move(route)),
        peer_("tarmux-server", "tarmux_server.py", arguments(extra, backend)) {}

  bool ready() { return peer_.ready(); }
  std::uint16_t port() const { return peer_.port(); }
  std::string log() const { return peer_.log(); }

  // Connections accepted ("connection C accepted" lines), once there are at
  // least `n` (or the guard time passed).
  int accepted(int n = 1) const {
    int seen = 0;
    peer_.process().wait_until([&] { return (seen = test::count_of(log(), " accepted")) >= n; });
    return seen;
  }
  // Report lines of the connections that ended, once there are `n`.
  std::string reports(int n) const {
    return peer_.report_when(
        [&](const std::string& text) { return test::count_of(text, "\n") >= n; });
  }

  // "go-away" or "close" on every live connection; returns once acted on.
  bool control(const std::string& word) {
    test::replace_file(peer_.path("control"), word + "\n");
    return peer_.process().wait_log("control: " + word);
  }

  // A tarmux relay to this server over plain TCP.
  config::TarmuxRelay relay() const {
    config::TarmuxRelay relay;
    relay.inner =
        config::TcpRecord{Address::ip(boost::asio::ip::make_address("127.0.0.1"), port())};
    relay.psk = psk_;
    relay.route = route_;
    return relay;
  }

 private:
  std::vector<std::string> arguments(const std::vector<std::string>& extra,
                                     std::uint16_t backend) const {
    std::vector<std::string> args = {"--psk", psk_, "--control-file", "{dir}/control"};
    for (const auto& key : route_) {
      args.push_back("--route");
      args.push_back(key);
    }
    if (backend != 0) {
      args.push_back("--backend");
      args.push_back("127.0.0.1:" + std::to_string(backend));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string psk_;
  std::vector<std::string> route_;
  PythonTestPeer peer_;
};

inline boost::asio::awaitable<base::IoResult<void>> send_and_finish(base::ByteStream& stream,
                                                                    base::Bytes data) {
  auto written = co_await base::write_all(stream, data);
  if (!written) co_return written;
  co_return co_await stream.shutdown();
}

// Sends `size` random bytes through an echoing stream and finishes; true
// when the same bytes came back before the end.
inline boost::asio::awaitable<bool> echo_through(base::ByteStream& stream, std::size_t size) {
  const base::Bytes data = test::random_bytes(size);
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = base::spawn(ex, send_and_finish(stream, data));
  base::Bytes echoed;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) break;
    echoed.insert(echoed.end(), buf.begin(), buf.begin() + *n);
  }
  auto wrote = co_await writer.join();
  co_return wrote&&* wrote&& test::sha256_hex(echoed) == test::sha256_hex(data);
}

inline boost::asio::awaitable<base::IoResult<void>> send_all(base::ByteStream& stream,
                                                             base::Bytes data) {
  co_return co_await base::write_all(stream, data);
}

// The same for peers that drop what is still on its way back once the client
// ends its side (ss-server): the client finishes only after the whole echo
// has come back.
inline boost::asio::awaitable<bool> echo_then_finish(base::ByteStream& stream, std::size_t size) {
  const base::Bytes data = test::random_bytes(size);
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = base::spawn(ex, send_all(stream, data));
  base::Bytes echoed;
  std::array<std::uint8_t, 16384> buf{};
  while (echoed.size() < data.size()) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) break;
    echoed.insert(echoed.end(), buf.begin(), buf.begin() + *n);
  }
  auto wrote = co_await writer.join();
  auto finished = co_await stream.shutdown();
  co_return wrote&&* wrote&& finished&& test::sha256_hex(echoed) == test::sha256_hex(data);
}

}  // namespace tarnix::core::relay::testing
