// XHTTP over HTTP/2 on a connection of its own per session, through the relay
// chain (the TLS layer, then the session) to the XHTTP test server of
// tests/peers: each request pattern byte for byte both ways, a wrong key, and
// servers that refuse, reset or withhold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <csignal>

#include "async_test_support.hpp"
#include "core/relay/relay_connect.hpp"
#include "relay_test_support.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/test_pki.hpp"
#include "xhttp_test_server.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using testing::XhttpTestServer;

class XhttpH2 : public ::testing::Test {
 protected:
  static test::TestPki& pki() { return testing::xhttp_test_pki(); }

  // Connects the relay and runs `body` on the session (or on the error).
  template <class Body>
  void with_session(const config::XhttpRelay& xhttp, Body body) {
    const config::RelayConfig relay = xhttp;
    const RelayConnectOptions options{.context = testing::make_context()};
    run_async([&]() -> asio::awaitable<void> {
      SocketInfoSlot slot;
      auto stream = co_await connect_relay(relay, options, slot);
      co_await body(stream);
    });
  }

  // The first read's error text, after `up` was written.
  std::string first_read_error(const config::XhttpRelay& xhttp, std::string up = "hello") {
    std::string text = "<no error>";
    with_session(xhttp, [&](base::IoResult<RelayStream>& stream) -> asio::awaitable<void> {
      if (!stream) {
        text = "connect: " + stream.error().display();
        co_return;
      }
      auto wrote = co_await base::write_all(*stream, base::as_bytes(up));
      EXPECT_TRUE(wrote) << wrote.error().display();
      std::array<std::uint8_t, 64> buf{};
      auto n = co_await stream->read_some(buf);
      if (!n)
        text = n.error().display();
      else if (*n == 0)
        text = "<end>";
    });
    return text;
  }
};

TEST_F(XhttpH2, EachPatternCarriesBytesBothWays) {
  XhttpTestServer server(pki());
  ASSERT_TRUE(server.ready()) << server.log();
  const struct {
    const char* name;
    std::optional<std::string> mode;
    const char* kind;  // the upload's request kind in the server's report
  } cases[] = {
      {"stream-one", "stream-one", "\"kind\": \"one\""},
      {"stream-up", "stream-up", "\"kind\": \"up\""},
      {"packet-up", "packet-up", "\"kind\": \"packet\""},
      {"auto over TLS", std::nullopt, "\"kind\": \"packet\""},
  };
  int packet_up_sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_session(server.relay(c.mode),
                 [&](base::IoResult<RelayStream>& stream) -> asio::awaitable<void> {
                   EXPECT_TRUE(stream) << stream.error().display();
                   if (!stream) co_return;
                   EXPECT_TRUE(co_await testing::echo_then_finish(*stream, 3 << 20));
                 });
    if (std::string_view(c.kind).find("packet") != std::string_view::npos) ++packet_up_sessions;
    const std::string report = server.report_with(
        c.kind,
        std::string_view(c.kind).find("packet") != std::string_view::npos ? packet_up_sessions : 1);
    EXPECT_NE(report.find(c.kind), std::string::npos) << report;
  }
  const std::string report = server.report_with("\"auth\": \"ok\"", 1);
  EXPECT_EQ(test::count_of(report, "\"auth\": \"ok\""), test::count_of(report, "\"kind\""))
      << report;
}

TEST_F(XhttpH2, RefusalsAndResetsEndTheSession) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
    std::optional<std::string> mode;
    std::string psk;
    std::string want;
  } cases[] = {
      {"wrong key",
       {},
       "stream-up",
       "wrong-key",
       "xhttp h2 download stream unexpected status: 404 Not Found"},
      {"download 503",
       {"--fault", "status=get:503"},
       "packet-up",
       "",
       "xhttp h2 download stream unexpected status: 503 Service Unavailable"},
      {"stream-one 403",
       {"--fault", "status=one:403"},
       "stream-one",
       "",
       "xhttp h2 unexpected status: 403 Forbidden"},
      {"stream-one 599",
       {"--fault", "status=one:599"},
       "stream-one",
       "",
       "xhttp h2 unexpected status: 599 <unknown status code>"},
      {"download 300",
       {"--fault", "status=get:300"},
       "stream-up",
       "",
       "xhttp h2 download stream unexpected status: 300 Multiple Choices"},
      {"reset CANCEL",
       {"--fault", "rst=get:8"},
       "stream-up",
       "",
       "xhttp h2 recv error: stream error received: CANCEL"},
      {"reset NO_ERROR is the end", {"--fault", "rst=one:0"}, "stream-one", "", "<end>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpTestServer server(pki(), c.faults);
    ASSERT_TRUE(server.ready()) << server.log();
    config::XhttpRelay relay = server.relay(c.mode);
    if (!c.psk.empty()) relay.psk = c.psk;
    // The reset cases reset after the first bytes came back: read past them.
    std::string got = first_read_error(relay);
    if (got == "<no error>") {
      with_session(relay, [&](base::IoResult<RelayStream>& stream) -> asio::awaitable<void> {
        if (stream) got = co_await testing::read_until_failure(*stream);
      });
    }
    EXPECT_EQ(got, c.want) << server.log();
  }
}

// A refused POST reaches the writer: the next write fails with its text.
TEST_F(XhttpH2, FailedPostFailsTheNextWrite) {
  XhttpTestServer server(pki(), {"--fault", "status=packet:500"});
  ASSERT_TRUE(server.ready()) << server.log();
  with_session(
      server.relay("packet-up"), [&](base::IoResult<RelayStream>& stream) -> asio::awaitable<void> {
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        const base::Bytes chunk(1000, 7);
        std::optional<base::IoError> failed;
        auto clock = std::make_shared<base::SteadyClock>();
        for (int i = 0; i < 400 && !failed; ++i) {
          auto n = co_await stream->write_some(chunk);
          if (!n)
            failed = n.error();
          else
            co_await clock->sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(failed);
        if (!failed) co_return;
        // Several POSTs are in flight: whichever answer comes first fails the
        // session.
        EXPECT_THAT(failed->display(),
                    ::testing::MatchesRegex("xhttp packet-up POST seq=[0-9]+ failed: "
                                            "unexpected status 500 Internal Server Error"));
        // Empty writes still answer 0.
        auto empty = co_await stream->write_some({});
        EXPECT_TRUE(empty && *empty == 0);
      });
}

// A server that withholds its answer does not hold up the session's opening
// or its writes; only the read waits.
TEST_F(XhttpH2, WithheldResponseDelaysOnlyTheRead) {
  XhttpTestServer server(pki(), {"--fault", "withhold=get"});
  ASSERT_TRUE(server.ready()) << server.log();
  with_session(server.relay("stream-up"),
               [&](base::IoResult<RelayStream>& stream) -> asio::awaitable<void> {
                 EXPECT_TRUE(stream) << stream.error().display();
                 if (!stream) co_return;
                 auto wrote = co_await base::write_all(*stream, base::Bytes(200000, 1));
                 EXPECT_TRUE(wrote) << wrote.error().display();
                 auto clock = std::make_shared<base::SteadyClock>();
                 std::array<std::uint8_t, 16> buf{};
                 auto read = co_await base::with_timeout(*clock, std::chrono::milliseconds(300),
                                                         stream->read_some(buf));
                 EXPECT_FALSE(read);  // still waiting
               });
}

// A server that grants no window: the upload waits, without failing, until
// the server opens the stream's window; then its bytes go and come back.
TEST_F(XhttpH2, ZeroWindowHoldsTheWriteUntilTheWindowOpens) {
  XhttpTestServer server(pki(), {"--fault", "zero-window"});
  ASSERT_TRUE(server.ready()) << server.log();
  with_session(server.relay("stream-one"),
               [&](base::IoResult<RelayStream>& stream) -> asio::awaitable<void> {
                 EXPECT_TRUE(stream) << stream.error().display();
                 if (!stream) co_return;
                 const base::Bytes data(200000, 9);
                 auto ex = co_await asio::this_coro::executor;
                 auto writer = base::spawn(ex, base::write_all(*stream, data));
                 // The server has the request (its window is 0 from the
                 // start) and a while has passed: the write still waits.
                 auto clock = std::make_shared<base::SteadyClock>();
                 for (int i = 0; i < 500 && server.log().find("request one") == std::string::npos;
                      ++i)
                   co_await clock->sleep_for(std::chrono::milliseconds(10));
                 co_await clock->sleep_for(std::chrono::milliseconds(200));
                 EXPECT_FALSE(writer.is_finished());
                 server.signal(SIGUSR1);
                 auto wrote = co_await writer.join();
                 EXPECT_TRUE(wrote && *wrote) << server.log();
                 base::Bytes echoed(data.size());
                 auto read = co_await base::read_exact(*stream, echoed);
                 EXPECT_TRUE(read) << read.error().display();
                 EXPECT_EQ(echoed, data);
               });
  EXPECT_NE(server.log().find("fault: window of stream 1 opened"), std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace tarnix::core::relay
