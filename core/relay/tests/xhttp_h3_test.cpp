// XHTTP over HTTP/3 on pooled connections to the XHTTP test server of
// tests/peers behind an HTTP/3 front (caddy, passing each request on over
// HTTP/2 with both bodies streamed): each pattern byte for byte both ways,
// refusals with their texts, the pool's reuse, and a server name QUIC cannot
// use.
#include "core/relay/xhttp_h3.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "async_test_support.hpp"
#include "python_test_peer.hpp"
#include "relay_test_support.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/ports.hpp"
#include "test_support/test_pki.hpp"
#include "xhttp_test_server.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using testing::XhttpTestServer;

// The test server with its HTTP/3 front.
class XhttpH3Server {
 public:
  explicit XhttpH3Server(std::vector<std::string> faults = {})
      : upstream_(testing::xhttp_test_pki(), std::move(faults)) {}

  bool ready() {
    if (!upstream_.ready()) return false;
    const test::TestPki& pki = testing::xhttp_test_pki();
    front_.emplace("xhttp-h3-front", "xhttp_h3_front.py",
                   std::vector<std::string>{"--cert", pki.path("server.pem"), "--key",
                                            pki.path("server.key"), "--ca", pki.path("ca.pem"),
                                            "--upstream", std::to_string(upstream_.port())});
    return front_->ready();
  }
  std::string log() const {
    return upstream_.log() + (front_ ? "\n--- front ---\n" + front_->log() : "");
  }
  std::uint16_t port() const { return front_->port(); }
  const XhttpTestServer& upstream() const { return upstream_; }

  config::XhttpRelay relay(std::optional<std::string> mode) const {
    config::XhttpRelay relay = upstream_.relay(std::move(mode));
    relay.inner = config::XhttpTls{
        .sni = "relay.test",
        .alpn = {"h3"},
        .inner = config::UdpRecord{Address::ip(asio::ip::make_address("127.0.0.1"), port()),
                                   std::nullopt}};
    return relay;
  }

 private:
  XhttpTestServer upstream_;
  std::optional<testing::PythonTestPeer> front_;
};

class XhttpH3 : public ::testing::Test {
 protected:
  void SetUp() override { testing::xhttp_test_pki(); }

  // The registry lives inside the test's run: its connections (and their
  // tasks) end with it.
  asio::awaitable<base::IoResult<PooledXhttpSession>> open(XhttpH3PoolRegistry& registry,
                                                           const config::XhttpRelay& relay) {
    const RelayConnectOptions options{.context = context_};
    co_return co_await connect_pooled_xhttp_h3(registry, relay, options, 7);
  }

  // The error that ends the download after "hello" went up ("<end>" for its
  // end).
  std::string first_read_error(const config::XhttpRelay& relay) {
    std::string text = "<no error>";
    run_async([&]() -> asio::awaitable<void> {
      XhttpH3PoolRegistry registry;
      auto session = co_await open(registry, relay);
      if (!session) {
        text = "connect: " + session.error().display();
        co_return;
      }
      text = co_await testing::read_until_failure(session->stream);
    });
    return text;
  }

  std::shared_ptr<LeafContext> context_ = testing::make_context();
};

// The front takes an HTTP/3 request body without a content-length as empty,
// so only the patterns whose POSTs announce their length pass through it:
// stream-one and stream-up are not carried byte for byte here.
TEST_F(XhttpH3, PacketUpCarriesBytesBothWays) {
  XhttpH3Server server;
  ASSERT_TRUE(server.ready()) << server.log();
  const struct {
    const char* name;
    std::optional<std::string> mode;
    const char* kind;  // the upload's request kind in the server's report
  } cases[] = {
      {"packet-up", "packet-up", "\"kind\": \"packet\""},
      {"auto is packet-up", std::nullopt, "\"kind\": \"packet\""},
  };
  int packet_up_sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      XhttpH3PoolRegistry registry;
      auto session = co_await open(registry, server.relay(c.mode));
      EXPECT_TRUE(session) << session.error().display();
      if (!session) co_return;
      EXPECT_TRUE(session->info.local_addr);
      EXPECT_TRUE(co_await testing::echo_then_finish(session->stream, 3 << 20)) << server.log();
    });
    const bool packet = std::string_view(c.kind).find("packet") != std::string_view::npos;
    if (packet) ++packet_up_sessions;
    const std::string report =
        server.upstream().report_with(c.kind, packet ? packet_up_sessions : 1);
    EXPECT_NE(report.find(c.kind), std::string::npos) << report;
  }
}

TEST_F(XhttpH3, RefusalsAndResetsEndTheSession) {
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
       "xhttp h3 download stream unexpected status: 404 Not Found"},
      {"download 503",
       {"--fault", "status=get:503"},
       "packet-up",
       "",
       "xhttp h3 download stream unexpected status: 503 Service Unavailable"},
      {"stream-one 403",
       {"--fault", "status=one:403"},
       "stream-one",
       "",
       "xhttp h3 unexpected status: 403 Forbidden"},
      {"stream-one 599",
       {"--fault", "status=one:599"},
       "stream-one",
       "",
       "xhttp h3 unexpected status: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpH3Server server(c.faults);
    ASSERT_TRUE(server.ready()) << server.log();
    config::XhttpRelay relay = server.relay(c.mode);
    if (!c.psk.empty()) relay.psk = c.psk;
    EXPECT_EQ(first_read_error(relay), c.want) << server.log();
  }
}

TEST_F(XhttpH3, SessionsShareAPooledConnection) {
  XhttpH3Server server;
  ASSERT_TRUE(server.ready()) << server.log();
  config::XhttpRelay relay = server.relay("packet-up");
  relay.xmux = config::XmuxSpec{.max_connections = 1};
  run_async([&]() -> asio::awaitable<void> {
    XhttpH3PoolRegistry registry;
    auto first = co_await open(registry, relay);
    auto second = co_await open(registry, relay);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    // Both ride on one QUIC connection: the same local port.
    EXPECT_EQ(first->info.local_addr->port(), second->info.local_addr->port());
    EXPECT_TRUE(co_await testing::echo_then_finish(first->stream, 100000));
    EXPECT_TRUE(co_await testing::echo_then_finish(second->stream, 100000));
  });
}

// The upload half of a streaming POST: each write reports exactly what it
// was given (a large one too, after a smaller), an empty write 0 in every
// state; shutdown ends it once and again at once; a write after it fails.
TEST_F(XhttpH3, UploadWriterReportsWhatItWasGiven) {
  // No answer: nothing ends the request stream from the server's side.
  XhttpH3Server server({"--fault", "withhold=one"});
  ASSERT_TRUE(server.ready()) << server.log();
  run_async([&]() -> asio::awaitable<void> {
    XhttpH3PoolRegistry registry;
    auto session = co_await open(registry, server.relay("stream-one"));
    EXPECT_TRUE(session) << session.error().display();
    if (!session) co_return;
    RelayStream& stream = session->stream;
    const base::Bytes big(100000, 3);
    for (const std::size_t size : {std::size_t{5}, big.size(), std::size_t{1}}) {
      auto n = co_await stream.write_some(base::ByteSpan(big.data(), size));
      EXPECT_TRUE(n && *n == size) << size;
    }
    auto empty = co_await stream.write_some({});
    EXPECT_TRUE(empty && *empty == 0);
    EXPECT_TRUE(co_await stream.shutdown());
    EXPECT_TRUE(co_await stream.shutdown());
    auto after = co_await stream.write_some(base::as_bytes(std::string_view("x")));
    EXPECT_EQ(after ? std::string("<written>") : after.error().display(),
              "xhttp h3 writer in an unexpected state");
    empty = co_await stream.write_some({});
    EXPECT_TRUE(empty && *empty == 0);
  });
}

TEST_F(XhttpH3, AnUnusableServerNameFailsBeforeAnyPacket) {
  auto udp = test::free_loopback_port();
  config::XhttpRelay relay;
  relay.path = "/x";
  relay.host = "relay.test";
  relay.inner =
      config::XhttpTls{.sni = "not a name",
                       .alpn = {"h3"},
                       .inner = config::UdpRecord{
                           Address::ip(asio::ip::make_address("127.0.0.1"), udp), std::nullopt}};
  std::string text;
  run_async([&]() -> asio::awaitable<void> {
    XhttpH3PoolRegistry registry;
    auto session = co_await open(registry, relay);
    text = session ? "<connected>" : session.error().display();
  });
  EXPECT_TRUE(text.starts_with("xhttp h3 quic connect: ")) << text;
}

}  // namespace
}  // namespace tarnix::core::relay
