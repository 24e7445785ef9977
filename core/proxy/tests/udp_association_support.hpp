// What the UDP association tests share: a routing context whose rules send
// each loopback address its own way, a reply sink that queues what the
// association writes to the client, and datagram helpers.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app_test_support.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/proxy/udp_association.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/udp_echo.hpp"

namespace tarnix::core::proxy::testing {

namespace asio = boost::asio;
using asio::ip::udp;

inline const asio::ip::address kEchoIp = asio::ip::make_address("127.0.0.1");
inline const asio::ip::address kDirectIp = asio::ip::make_address("127.0.0.2");
inline const asio::ip::address kRejectIp = asio::ip::make_address("127.0.0.3");
inline const asio::ip::address kEchoIp6 = asio::ip::make_address("::1");

// 127.0.0.2 goes direct, 127.0.0.3 is rejected; everything else follows
// `proxy_mode` (1: through the outbound, 2: direct). Direct sockets are
// pinned to the loopback interface as they would be to the physical one.
inline std::shared_ptr<const app::AppContext> routing_context(const test::TempDir& dir,
                                                              std::uint8_t proxy_mode) {
  app::testing::write_rules(dir, "default.conf",
                            "IP-CIDR,127.0.0.2/32,DIRECT\n"
                            "IP-CIDR,127.0.0.3/32,REJECT\n");
  auto config = app::testing::test_config();
  config.ctl.proxy_mode = proxy_mode;
  relay::SocketOptions options;
  options.out_if_luid = ::if_nametoindex("lo");
  auto context = app::build_app_context(options, dir.path(), config);
  EXPECT_TRUE(context) << context.error();
  return context ? *context : nullptr;
}

struct Reply {
  SocketAddress peer;
  Address source;
  base::Bytes payload;
};

// Queues every reply; while `hold` is set each send waits for a release.
class QueueSink final : public UdpReplySink {
 public:
  QueueSink() {
    auto [tx, rx] = base::make_channel<Reply>(1024);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  asio::awaitable<base::IoResult<void>> send(const SocketAddress& peer, const Address& source,
                                             base::ByteSpan payload) override {
    Reply reply{peer, source, base::Bytes(payload.begin(), payload.end())};
    (void)tx_->try_send(std::move(reply));
    co_return base::IoResult<void>{};
  }

  // The next reply, or nothing within `limit`.
  asio::awaitable<std::optional<Reply>> next(std::chrono::milliseconds limit) {
    base::SteadyClock clock;
    auto receiving = rx_->receive();
    auto got = co_await base::with_timeout(clock, limit, std::move(receiving));
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  }

 private:
  std::optional<base::Sender<Reply>> tx_;
  std::optional<base::Receiver<Reply>> rx_;
};

inline RelayedDatagram datagram_to(Address target, std::string_view text) {
  return RelayedDatagram{std::move(target),
                         std::make_shared<const base::Bytes>(text.begin(), text.end())};
}

inline std::string text_of(const base::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tarnix::core::proxy::testing
