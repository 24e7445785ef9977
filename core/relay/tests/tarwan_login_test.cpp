// The tarwan login against the test gateway (its answers, rejects and the
// OPENACK variants), and its timing on a manual clock against a gateway the
// test plays itself.
#include "core/relay/tarwan_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/relay/tarwan/control_message.hpp"
#include "tarwan_test_gateway.hpp"
#include "test_support/plain_udp.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IoError;
using base::IoKind;
using base::IoResult;
using base::testing::run_async;
using config::TarwanCipherMode;
using testing::TarwanTestGateway;

// Sessions hold sockets of the runner's io_context: each test keeps them
// inside its run_async body.
asio::awaitable<IoResult<TarwanSession>> login(const TarwanTunnelKey& key,
                                               std::optional<TarwanResume> resume = std::nullopt) {
  base::SteadyClock clock;
  std::shared_ptr<const LeafContext> no_context;
  co_return co_await open_tarwan_session(key, no_context, std::move(resume), clock);
}

TEST(TarwanLogin, OpensASessionInEveryMode) {
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  run_async([&]() -> asio::awaitable<void> {
    for (auto mode : {TarwanCipherMode::none, TarwanCipherMode::xor_, TarwanCipherMode::aes}) {
      auto s = co_await login(gateway.key(mode));
      EXPECT_TRUE(s) << s.error().display() << gateway.log();
      if (!s) co_return;
      EXPECT_EQ(s->cipher->mode(), mode);
      EXPECT_EQ(s->tunnel_ip, (tarwan::IPv4Bytes{10, 77, 0, 2}));
      EXPECT_EQ(s->peer_ip, (tarwan::IPv4Bytes{10, 77, 0, 1}));
      EXPECT_EQ(s->mtu, 1400);
    }
    EXPECT_EQ(test::count_of(gateway.log(), "mtu=1400 attrs=3,1,2,8: ok"), 3) << gateway.log();

    // The gateway's smaller MTU wins, within 576..1500; without attributes 6
    // and 8 the router is the tunnel address and the session runs in the clear.
    EXPECT_TRUE(gateway.set(R"({"openack_mtu": 1300, "openack_omit": [6, 8]})"));
    auto s = co_await login(gateway.key(TarwanCipherMode::aes));
    EXPECT_TRUE(s) << s.error().display();
    if (!s) co_return;
    EXPECT_EQ(s->mtu, 1300);
    EXPECT_EQ(s->peer_ip, s->tunnel_ip);
    EXPECT_EQ(s->cipher->mode(), TarwanCipherMode::none);
    EXPECT_TRUE(gateway.set(R"({"openack_mtu": 300})"));
    EXPECT_EQ((co_await login(gateway.key()))->mtu, 576);
    EXPECT_TRUE(gateway.set(R"({"openack_mtu": null})"));
    EXPECT_EQ((co_await login(gateway.key()))->mtu, 1400);

    // Garbage around the answer is dropped.
    EXPECT_TRUE(gateway.set(R"({"action": "reset"})"));
    EXPECT_TRUE(gateway.set(R"({"garbage": 3})"));
    EXPECT_TRUE(co_await login(gateway.key()));
  });
}

TEST(TarwanLogin, FailsOnRejectsAndOpenAcksWithoutAddress) {
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  const std::string server = fmt::format("127.0.0.1:{}", gateway.port());
  struct Case {
    std::string settings;
    std::string password;
    IoKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{}", "wrong", IoKind::PermissionDenied,
       "rejected login: E_PASS invalid password (2105: invalid password)"},
      {R"({"reject": "account disabled"})", "", IoKind::PermissionDenied,
       "rejected login: account disabled (2103: account disabled)"},
      {R"({"reject": "server busy", "reject_bare": true})", "", IoKind::ConnectionRefused,
       "rejected login: server busy"},
      {R"({"reject": ""})", "", IoKind::ConnectionRefused, "rejected login: no reason given"},
      // A gateway's line break cannot split the error's line.
      {R"({"reject": "bad\nline"})", "", IoKind::ConnectionRefused,
       "rejected login: bad\xEF\xBF\xBDline"},
  };
  run_async([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      EXPECT_TRUE(gateway.set(R"({"action": "reset"})"));
      EXPECT_TRUE(gateway.set(c.settings));
      TarwanTunnelKey key = gateway.key();
      if (!c.password.empty()) key.password = c.password;
      auto s = co_await login(key);
      EXPECT_FALSE(s) << c.settings;
      if (s) continue;
      EXPECT_EQ(s.error().kind(), c.kind) << c.settings;
      EXPECT_EQ(s.error().display(), "tarwan: gateway " + server + " " + c.text);
      EXPECT_EQ(s.error().display().find(gateway.key().password), std::string::npos);
    }
    EXPECT_TRUE(gateway.set(R"({"action": "reset"})"));
    EXPECT_TRUE(gateway.set(R"({"openack_omit": [4]})"));
    auto s = co_await login(gateway.key());
    EXPECT_FALSE(s);
    if (s) co_return;
    EXPECT_EQ(s.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(s.error().display(), "tarwan: OPENACK carries no tunnel IP");
  });
}

// A re-login first tells the gateway that the old session ends, on the old
// socket and on the new one.
TEST(TarwanLogin, ResumeSendsTheOldSessionsClose) {
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  ASSERT_TRUE(gateway.set(R"({"max_sessions": 1})"));
  run_async([&]() -> asio::awaitable<void> {
    auto first = co_await login(gateway.key());
    EXPECT_TRUE(first) << first.error().display();
    if (!first) co_return;
    // A one-session account refuses a second login while the first lives.
    auto refused = co_await login(gateway.key());
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().kind(), IoKind::ConnectionRefused);
    EXPECT_NE(refused.error().display().find("(2107: maximum access users reached)"),
              std::string::npos);

    const auto close = tarwan::build_close_message(first->cipher->mode(), first->session);
    std::optional<TarwanResume> resume = TarwanResume{first->socket, close};
    auto second = co_await login(gateway.key(), std::move(resume));
    EXPECT_TRUE(second) << second.error().display() << gateway.log();
    if (!second) co_return;
    EXPECT_NE(second->session, first->session);
    EXPECT_TRUE(gateway.wait_log(fmt::format("close from client session={:02x}{:02x}",
                                             fmt::join(first->session.tag, ""),
                                             fmt::join(first->session.id, ""))))
        << gateway.log();
  });
}

// The test's own gateway on a manual clock: requests at 0, 3, 6 and 9 s, the
// failure at 12 s; an answer to the third request ends the login at once.
// The login runs on a thread of its own while this one plays the gateway.
TEST(TarwanLogin, RetriesEveryThreeSecondsAndGivesUpAtTwelve) {
  test::PlainUdp gateway;
  const TarwanTunnelKey key{"u",  "p",
                            "",   Address::ip(gateway.local().address(), gateway.local().port()),
                            1400, TarwanCipherMode::xor_};
  for (bool answer_third : {false, true}) {
    SCOPED_TRACE(answer_third);
    auto clock = std::make_shared<base::ManualClock>();
    std::atomic<bool> done = false;
    // The tunnel address, or the error (the session's socket must not
    // outlive the runner).
    std::optional<IoResult<tarwan::IPv4Bytes>> result;
    std::thread runner([&] {
      run_async([&]() -> asio::awaitable<void> {
        std::shared_ptr<const LeafContext> no_context;
        auto session = co_await open_tarwan_session(key, no_context, std::nullopt, *clock);
        if (session)
          result = session->tunnel_ip;
        else
          result = std::unexpected(std::move(session.error()));
        done = true;
      });
    });
    std::vector<std::chrono::seconds> sent_at;
    for (int request = 1; request <= 5 && !done; ++request) {
      auto got = gateway.receive(2000ms);
      if (!got) break;
      sent_at.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()));
      // Noise first: none of it delays the login.
      gateway.send_to(std::vector<std::uint8_t>{1, 2, 3}, got->second);
      gateway.send_to(tarwan::build_close_message(TarwanCipherMode::none, {}), got->second);
      if (answer_third && request == 3) {
        const tarwan::Header h = tarwan::message_header(
            tarwan::MessageType::OpenAck, TarwanCipherMode::xor_, {{1, 2}, {3, 4, 5, 6}});
        const auto digest = tarwan::message_digest(h);
        std::vector<std::uint8_t> ack(h.begin(), h.end());
        ack.insert(ack.end(), digest.begin(), digest.end());
        for (std::uint8_t b : {4, 6, 10, 9, 0, 2})
          ack.push_back(b);
        gateway.send_to(ack, got->second);
        break;
      }
      while (clock->sleepers() == 0 && !done)
        std::this_thread::sleep_for(1ms);
      clock->advance(3s);
    }
    runner.join();
    ASSERT_TRUE(result);
    if (answer_third) {
      ASSERT_TRUE(*result) << (*result).error().display();
      EXPECT_EQ(**result, (tarwan::IPv4Bytes{10, 9, 0, 2}));
      EXPECT_EQ(sent_at, (std::vector<std::chrono::seconds>{0s, 3s, 6s}));
      EXPECT_EQ(clock->now().time_since_epoch(), 6s);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ((*result).error().kind(), IoKind::TimedOut);
      EXPECT_EQ((*result).error().display(),
                fmt::format("tarwan: no OPENACK from {} within 13s", key.server));
      EXPECT_EQ(sent_at, (std::vector<std::chrono::seconds>{0s, 3s, 6s, 9s}));
      EXPECT_EQ(clock->now().time_since_epoch(), 12s);
    }
  }
}

}  // namespace
}  // namespace tarnix::core::relay
