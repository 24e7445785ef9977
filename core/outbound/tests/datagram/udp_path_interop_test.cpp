// The datagram paths against real servers on loopback, each in front of a
// UDP echo run by the test: SOCKS5 UDP ASSOCIATE through danted, Shadowsocks
// UDP through ss-server -u, and SOCKS5 datagrams over QUIC through the test
// server of tests/peers for a socks5 outbound over tls. Datagrams of 1 byte,
// 1,400 bytes and the largest one UDP over IPv4 can carry through the path
// (the largest the QUIC connection takes, over QUIC) go both ways; each
// carries its sequence number, so a lost, late or altered answer shows. Then
// the faults: a server that is gone before or after the path opened.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/unique_fd.hpp"
#include "core/outbound/datagram/outbound_datagram.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "socks5_quic_peer.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/ss_udp_server.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/udp_echo.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Bytes;
using Child = test::PeerProcess;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// The largest UDP payload over IPv4 (65535 less the IP and UDP headers),
// less what the path puts around the payload.
constexpr std::size_t kMaxUdp = 65507;
constexpr std::size_t kSocks5Header = 10;       // 00 00 00 and an IPv4 address
constexpr std::size_t kAes128GcmOverhead = 39;  // salt 16, IPv4 address 7, tag 16

Address loopback(std::uint16_t port) {
  return Address::ip(kLoopback, port);
}

struct Counters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  DatagramCounters view() { return DatagramCounters{sent, received}; }
};

// Sends each size in turn, numbered, and waits for its answer. UDP may lose a
// datagram on a loaded machine: one whose answer does not come within 2 s is
// sent again, a few times; a late answer to an earlier number is skipped.
// Returns what went wrong, or nothing.
asio::awaitable<std::optional<std::string>> exchange(std::optional<OutboundDatagram>& path,
                                                     Counters& counters, const Address& echo,
                                                     const std::vector<std::size_t>& sizes) {
  base::SteadyClock clock;
  Bytes buf;
  std::uint8_t seq = 0;
  for (const auto size : sizes) {
    const Bytes out = testing::numbered_datagram(seq, size);
    const base::ByteSpan out_bytes(out);
    bool answered = false;
    for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
      auto sent = co_await send_outbound_datagram(*path, counters.view(), echo, out_bytes);
      if (!sent) co_return "send: " + sent.error().display();
      for (;;) {
        auto receiving = recv_outbound_datagram(path, counters.view(), buf);
        auto got = co_await base::with_timeout(clock, 2s, std::move(receiving));
        if (!got) break;  // lost: send again
        if (!*got) co_return "receive: " + got->error().display();
        const auto& answer = **got;
        if (answer.source != echo) co_return "source " + answer.source.to_string();
        if (answer.len == 0) co_return "empty answer";
        if (buf[0] != seq) continue;  // a late answer to an earlier attempt
        if (!std::equal(out.begin(), out.end(), buf.begin(), buf.begin() + answer.len) ||
            answer.len != size)
          co_return fmt::format("answer {} of {} bytes differs", seq, answer.len);
        answered = true;
        break;
      }
    }
    if (!answered) co_return fmt::format("datagram {} of {} bytes lost", seq, size);
    ++seq;
  }
  co_return std::nullopt;
}

std::vector<std::size_t> sizes_up_to(std::size_t largest) {
  return {1, 1400, largest, 1, largest, 1400};
}

ResolvedOutbound outbound_of(ResolvedStream stream) {
  ResolvedOutbound out;
  out.stream = std::move(stream);
  out.datagram = config::DatagramEndpoint{loopback(9), config::UdpXorAes{}};
  return out;
}

// Opens the path and exchanges `sizes` with a fresh echo; the error text of
// the open or of the exchange, or nothing.
std::optional<std::string> open_and_exchange(const ResolvedOutbound& outbound,
                                             const std::vector<std::size_t>& sizes) {
  std::optional<std::string> error;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket echo(ex, udp::endpoint(kLoopback, 0));
    const Address echo_address = loopback(echo.local_endpoint().port());
    asio::co_spawn(ex, test::udp_echo_loop(echo), asio::detached);
    relay::LeafContext context;
    Counters counters;
    auto opened = co_await open_outbound_datagram(outbound, context);
    if (!opened) {
      error = "open: " + opened.error().display();
    } else {
      std::optional<OutboundDatagram> path(std::move(*opened));
      error = co_await exchange(path, counters, echo_address, sizes);
      std::uint64_t total = 0;
      for (const auto s : sizes)
        total += s;
      // Retries add to both; nothing may be missing.
      if (!error && counters.received.load() < total) error = "received counter short";
    }
    echo.close();
  });
  return error;
}

std::string danted_config(std::uint16_t port) {
  return fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect udpassociate bind bindreply udpreply
  log: connect error
}}
)",
                     port);
}

struct Danted {
  test::TempDir dir{"danted-udp"};
  std::uint16_t port = test::free_loopback_port();
  std::unique_ptr<Child> child;

  Danted() {
    test::write_file(dir / "danted.conf", danted_config(port));
    child = std::make_unique<Child>(
        std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string(), "-N", "1", "-p",
                                 (dir / "danted.pid").string()},
        dir / "danted.log");
  }
  bool ready() const {
    return child->started() && child->wait_until([&] { return test::loopback_port_open(port); });
  }
};

ShadowsocksParams ss_params(std::uint16_t port) {
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "testpass");
  EXPECT_TRUE(keys);
  return ShadowsocksParams{.server = loopback(port),
                           .method = ShadowsocksMethod::Aes128Gcm,
                           .key = keys->key,
                           .identity_keys = nullptr};
}

TEST(UdpPathInterop, Socks5UdpAssociateThroughDanted) {
  Danted danted;
  ASSERT_TRUE(danted.ready()) << danted.child->log();
  const auto outbound =
      outbound_of(resolved::Socks5{.relay = config::TcpRecord{loopback(danted.port)}});
  const auto error = open_and_exchange(outbound, sizes_up_to(kMaxUdp - kSocks5Header));
  EXPECT_FALSE(error) << *error << "\n" << danted.child->log();
}

TEST(UdpPathInterop, ShadowsocksThroughSsServer) {
  test::SsUdpServer server("testpass");
  ASSERT_TRUE(server.ready()) << server.child->log();
  const auto outbound = outbound_of(resolved::Shadowsocks{
      .relay = config::TcpRecord{loopback(server.port)}, .params = ss_params(server.port)});
  const auto error = open_and_exchange(outbound, sizes_up_to(kMaxUdp - kAes128GcmOverhead));
  EXPECT_FALSE(error) << *error << "\n" << server.child->log();
}

TEST(UdpPathInterop, Socks5OverTlsAsQuicDatagrams) {
  testing::trust_interop_pki();
  // The server takes DATAGRAM frames of at most 1100 bytes: 1091 bytes of
  // datagram (less the frame's type and longest length), 1081 of payload
  // behind an IPv4 SOCKS5 header, whatever path-MTU discovery finds.
  testing::Socks5QuicServer server({"--datagram-max", "1100"});
  ASSERT_TRUE(server.ready()) << server.process->log();
  const auto outbound = outbound_of(
      resolved::Socks5{.relay = config::TlsRecord{.sni = "localhost",
                                                  .inner = config::TcpRecord{server.address()}}});
  const auto error = open_and_exchange(outbound, {1, 1000, 1081, 1, 1081, 1000});
  EXPECT_FALSE(error) << *error << "\n" << server.process->log();
  EXPECT_EQ(server.process->log().find("client opened stream"), std::string::npos);
}

TEST(UdpPathInterop, FaultsLeaveOnlySilenceOrAClearError) {
  const std::uint16_t closed = test::free_loopback_port();

  // A SOCKS5 server that is not there: the open says why.
  {
    const auto outbound =
        outbound_of(resolved::Socks5{.relay = config::TcpRecord{loopback(closed)}});
    const auto error = open_and_exchange(outbound, {1});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "open: socks5 udp associate err:Connection refused");
  }

  // The server goes away after the path opened (danted stopped; for
  // Shadowsocks nothing listens at all, so every datagram meets an ICMP
  // port unreachable): sends still succeed, answers never come, and no
  // receive fails.
  struct Silent {
    const char* name;
    bool socks5;
  };
  for (const Silent c : {Silent{"danted stopped", true}, Silent{"ss-server absent", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<Danted> server;
    ResolvedOutbound outbound;
    if (c.socks5) {
      server.emplace();
      ASSERT_TRUE(server->ready()) << server->child->log();
      outbound = outbound_of(resolved::Socks5{.relay = config::TcpRecord{loopback(server->port)}});
    } else {
      outbound = outbound_of(resolved::Shadowsocks{.relay = config::TcpRecord{loopback(closed)},
                                                   .params = ss_params(closed)});
    }
    std::vector<std::string> problems;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      relay::LeafContext context;
      Counters counters;
      auto opened = co_await open_outbound_datagram(outbound, context);
      if (!opened) {
        problems.push_back("open: " + opened.error().display());
        co_return;
      }
      std::optional<OutboundDatagram> path(std::move(*opened));
      if (server) server->child.reset();  // stops danted and its children
      base::SteadyClock clock;
      const Bytes payload = testing::numbered_datagram(0, 100);
      const base::ByteSpan payload_bytes(payload);
      const Address target = loopback(closed);
      Bytes buf;
      for (int round = 0; round < 3; ++round) {
        auto sent = co_await send_outbound_datagram(*path, counters.view(), target, payload_bytes);
        if (!sent) problems.push_back("send: " + sent.error().display());
        auto receiving = recv_outbound_datagram(path, counters.view(), buf);
        auto got = co_await base::with_timeout(clock, 300ms, std::move(receiving));
        if (got && *got) problems.push_back("an answer came");
        if (got && !*got) problems.push_back("receive: " + got->error().display());
      }
    });
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "; "));
  }
}

}  // namespace
}  // namespace tarnix::core
