// What the path tests share: the paths' own loop on a thread of its own (the
// test body drives blocking sockets and peers), the answer packets read back
// with the packet codec, and a routing context that sends everything direct
// on the loopback interface.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_test_support.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/app/app_context.hpp"
#include "core/inbound/tun/ip_packet.hpp"
#include "test_support/plain_udp.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::tun::testing {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// The loop the paths run on, as the engine's task would.
class LoopThread {
 public:
  LoopThread() : thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `op` on the loop and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(op), asio::use_future).get();
    } else {
      // The future needs a default-constructible value.
      return *asio::co_spawn(io_, base::detail::into_optional(std::move(op)), asio::use_future)
                  .get();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// The next packet of a reply channel, or nothing within `limit`.
inline std::optional<base::Bytes> next_packet(LoopThread& loop, base::Receiver<base::Bytes>& rx,
                                              std::chrono::milliseconds limit = 5s) {
  return loop.run(
      [](base::Receiver<base::Bytes>& channel,
         std::chrono::milliseconds wait) -> asio::awaitable<std::optional<base::Bytes>> {
        base::SteadyClock clock;
        auto receiving = channel.receive();
        auto got = co_await base::with_timeout(clock, wait, std::move(receiving));
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
      }(rx, limit));
}

// An answer packet as the application would read it.
struct UdpPacket {
  bool ipv4 = false;
  std::uint8_t ttl = 0;
  bool dont_fragment = false;
  udp::endpoint source;
  udp::endpoint destination;
  base::Bytes payload;
};

inline asio::ip::address address_of(base::ByteSpan bytes) {
  if (bytes.size() == 4) {
    std::array<unsigned char, 4> v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return asio::ip::address_v4(v4);
  }
  std::array<unsigned char, 16> v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

// Nothing when the bytes are not one whole IP/UDP packet.
inline std::optional<UdpPacket> parse_udp_packet(const base::Bytes& bytes) {
  auto parsed = parse_ip_packet(bytes);
  if (!parsed || !parsed->udp() || parsed->packet_length != bytes.size()) return std::nullopt;
  UdpPacket out;
  out.ipv4 = parsed->is_ipv4();
  if (const auto* v4 = std::get_if<Ipv4Header>(&parsed->ip)) {
    out.ttl = v4->ttl;
    out.dont_fragment = v4->dont_fragment;
  } else {
    out.ttl = std::get<Ipv6Header>(parsed->ip).hop_limit;
  }
  out.source = udp::endpoint(address_of(parsed->source_address()), parsed->udp()->source_port);
  out.destination =
      udp::endpoint(address_of(parsed->destination_address()), parsed->udp()->destination_port);
  const auto* first = bytes.data() + parsed->payload_offset;
  out.payload.assign(first, first + parsed->payload_length);
  return out;
}

// Everything goes direct (proxy mode 2) but 127.0.0.3, which is rejected.
// Names resolve through `bare_dns`; direct sockets are pinned to the loopback
// interface as they would be to the physical one.
inline std::shared_ptr<const app::AppContext> direct_context(
    const test::TempDir& dir, const std::string& bare_dns = "127.0.0.1:9") {
  app::testing::write_rules(dir, "default.conf", "IP-CIDR,127.0.0.3/32,REJECT\n");
  auto config = app::testing::test_config(bare_dns);
  config.ctl.proxy_mode = 2;
  relay::SocketOptions options;
  options.out_if_luid = ::if_nametoindex("lo");
  auto context = app::build_app_context(options, dir.path(), config);
  EXPECT_TRUE(context) << context.error();
  return context ? *context : nullptr;
}

using test::PlainUdp;

// Whether a UDP socket can be bound to `local` now (nobody holds the port),
// polled for up to `limit`.
inline bool udp_port_free(const udp::endpoint& local, std::chrono::milliseconds limit = 2s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    asio::io_context io;
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(local.protocol(), ec);
    if (!ec) probe.bind(local, ec);
    if (!ec) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace tarnix::core::inbound::tun::testing
