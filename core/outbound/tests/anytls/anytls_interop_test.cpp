// connect_outbound_stream with an AnyTLS layer against the AnyTLS test server
// of tests/peers behind its TLS front on loopback. The server's certificate is
// issued by a test CA that the TLS layer trusts through the settings
// directory's extra relay roots. Random bytes are echoed both ways and
// compared by hash; the server's fault switches give the reader's errors.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/anytls/padding_scheme.hpp"
#include "core/outbound/outbound_connect.hpp"
#include "loopback_peers.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"
#include "tls_settings_support.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using base::ByteSpan;

constexpr std::string_view kPassword = "anytls-interop-pass";

// A CA and a server certificate for localhost and 127.0.0.1, made once.
class Pki {
 public:
  static const Pki& get() {
    static const Pki pki;
    return pki;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  Pki() {
    const std::string at = "cd '" + dir_.path().string() + "' && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=AnyTls-CA -keyout ca.key -out ca.pem "
                      "-addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    test::write_file(dir_ / "server.ext",
                     "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    test::run_command(at + "openssl req -new " + ec +
                      "-subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                      "-CAcreateserial -days 2 -extfile server.ext -out server.pem 2>/dev/null");
  }
  test::TempDir dir_{"anytls-pki"};
};

// One server process; its port, log and per-connection reports.
class AnyTlsServer {
 public:
  explicit AnyTlsServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(TARNIX_SOURCE_DIR) + "/tests/peers/anytls_server.py",
        "--password",
        std::string(kPassword),
        "--cert",
        Pki::get().path("server.pem"),
        "--key",
        Pki::get().path("server.key"),
        "--ready-file",
        (dir_ / "ready").string(),
        "--report-file",
        (dir_ / "report").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test::PeerProcess>(argv, dir_ / "server.log");
  }
  bool ready() {
    const auto port = process_->wait_ready_port(dir_ / "ready");
    if (port) port_ = *port;
    return port.has_value();
  }
  std::string log() const { return process_->log(); }

  ResolvedStream layer(std::string password = std::string(kPassword),
                       std::string agent = "interop/1") const {
    return resolved::Anytls{
        .relay = config::TlsRecord{.sni = "localhost",
                                   .inner = config::TcpRecord{testing::loopback_address(port_)}},
        .password = std::move(password),
        .client_agent = std::move(agent)};
  }

  // The report lines written so far, waiting up to a bound for `count`.
  std::vector<std::string> reports(std::size_t count) const {
    std::vector<std::string> lines;
    process_->wait_until([&] {
      lines.clear();
      if (!std::filesystem::exists(dir_ / "report")) return false;
      const std::string all = test::read_file(dir_ / "report");
      for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(all.substr(at, nl - at));
      return lines.size() >= count;
    });
    return lines;
  }

 private:
  test::TempDir dir_{"anytls-server"};
  std::unique_ptr<test::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

class AnyTlsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    relay::testing::use_settings_once(
        {{"relay_roots", test::read_file(Pki::get().path("ca.pem"))}});
  }
  void TearDown() override {
    // Servers may have replaced the process-wide scheme.
    ASSERT_TRUE(anytls::replace_padding_scheme(base::as_bytes(anytls::kDefaultPaddingScheme)));
  }
};

asio::awaitable<base::IoResult<void>> send_all(OutboundStream& stream, ByteSpan data) {
  const std::size_t sizes[] = {1, 700, 16384, 70000, 3};
  for (std::size_t i = 0; !data.empty(); ++i) {
    const ByteSpan slice = data.first(std::min(data.size(), sizes[i % std::size(sizes)]));
    auto n = co_await stream.write_some(slice);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return base::IoResult<void>{};
}

// Connects and echoes `size` random bytes both ways at once; the connect's
// error when it fails.
std::optional<base::IoError> connect_and_echo(const ResolvedStream& layer, const Address& target,
                                              std::size_t size) {
  const auto options = testing::relay_options();
  relay::SocketInfoSlot slot;
  std::optional<base::IoError> error;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto connected = co_await connect_outbound_stream(layer, options, target, slot);
    if (!connected) {
      error = connected.error();
      co_return;
    }
    EXPECT_TRUE(slot.has_value());
    const Bytes sent = test::random_bytes(size);
    Bytes received;
    auto out = send_all(*connected, sent);
    auto in = testing::receive(*connected, received, sent.size(), 5000);
    const auto results = co_await (std::move(out) && std::move(in));
    EXPECT_TRUE(std::get<0>(results).has_value()) << std::get<0>(results).error().debug();
    EXPECT_TRUE(std::get<1>(results).has_value()) << std::get<1>(results).error().debug();
    EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(sent));
  });
  return error;
}

bool has(const std::string& report, const std::string& needle) {
  return report.find(needle) != std::string::npos;
}

TEST_F(AnyTlsInterop, EchoesThroughTheServer) {
  test::EchoServer echo;
  AnyTlsServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const Address targets[] = {Address::domain("echo", 7), testing::loopback_address(echo.port()),
                             Address::domain("localhost", echo.port())};
  for (const auto& target : targets) {
    SCOPED_TRACE(fmt::format("{}", target));
    const auto error = connect_and_echo(server.layer(), target, 1024 * 1024 + 17);
    EXPECT_FALSE(error) << error->debug() << server.log();
  }
  EXPECT_EQ(echo.accepted(), 2);
  // What the server saw of each handshake: the password, the default
  // scheme's padding of packets 0 and 1, the settings, and waste frames
  // padding the first data packets.
  const auto reports = server.reports(3);
  ASSERT_EQ(reports.size(), 3u) << server.log();
  for (const auto& r : reports) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(has(r, R"("password_ok": true)"));
    EXPECT_TRUE(has(r, R"("v": "2")"));
    EXPECT_TRUE(has(r, R"("client": "interop/1")"));
    EXPECT_TRUE(has(r, R"("padding-md5": "7df74b934eefa19f64e3b331b1172562")"));
    EXPECT_FALSE(has(r, R"("client_waste": [])"));
  }
  EXPECT_TRUE(has(reports[0], R"("target": "echo:7")"));
}

// The server's own scheme reaches the client in an update frame; the next
// connect pads by it and announces its digest.
TEST_F(AnyTlsInterop, ServerSchemeUpdateAppliesToLaterConnections) {
  const std::string scheme = "stop=4\n0=3000-3000\n1=5000-5000\n2=900-900\n3=c";
  const test::TempDir dir("anytls-scheme");
  test::write_file(dir / "scheme", scheme);
  AnyTlsServer server({"--scheme-file", (dir / "scheme").string()});
  ASSERT_TRUE(server.ready()) << server.log();
  for (int i = 0; i < 2; ++i) {
    const auto error = connect_and_echo(server.layer(), Address::domain("echo", 7), 5000);
    EXPECT_FALSE(error) << error->debug() << server.log();
  }
  const auto reports = server.reports(2);
  ASSERT_EQ(reports.size(), 2u) << server.log();
  EXPECT_TRUE(has(reports[0], R"("padding-md5": "7df74b934eefa19f64e3b331b1172562")"));
  const auto now = anytls::current_padding_scheme();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->raw, Bytes(scheme.begin(), scheme.end()));
  EXPECT_TRUE(has(reports[1], R"("padding-md5": ")" + (*now)->md5 + "\"")) << reports[1];
  EXPECT_TRUE(has(reports[1], R"("auth_padding": 3000)")) << reports[1];
  EXPECT_TRUE(has(reports[1], R"("handshake_waste": 5000)")) << reports[1];
}

// What the client reads after writing 1000 bytes to the echo target, for
// each of the server's fault switches and a wrong password.
TEST_F(AnyTlsInterop, FaultsGiveTheReaderItsErrors) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
    std::string password;
    Address target;
    std::size_t echoed;  // bytes read before the end or the error
    std::optional<base::IoKind> kind;
    std::string text;
    std::string report;  // in the server's report of the connection
  } cases[] = {
      {"wrong password",
       {},
       "not-the-password",
       Address::domain("echo", 7),
       0,
       std::nullopt,
       "",
       R"("password_ok": false)"},
      {"alert",
       {"alert"},
       std::string(kPassword),
       Address::domain("echo", 7),
       1000,
       base::IoKind::Interrupted,
       "failed to read data from inner stream",
       ""},
      {"target refused",
       {},
       std::string(kPassword),
       Address::ip(asio::ip::make_address("192.0.2.1"), 80),
       0,
       base::IoKind::Interrupted,
       "failed to read data from inner stream",
       ""},
      {"bad frame",
       {"bad-frame"},
       std::string(kPassword),
       Address::domain("echo", 7),
       1000,
       base::IoKind::UnexpectedEof,
       "anytls stream closed in the middle of a frame",
       ""},
      {"closed mid-stream",
       {"close-mid-stream"},
       std::string(kPassword),
       Address::domain("echo", 7),
       1000,
       std::nullopt,
       "",
       ""},
      {"close frame first",
       {"fin-early"},
       std::string(kPassword),
       Address::domain("echo", 7),
       0,
       std::nullopt,
       "",
       ""},
      {"heartbeat",
       {"heartbeat", "empty-data"},
       std::string(kPassword),
       Address::domain("echo", 7),
       1000,
       std::nullopt,
       "",
       R"("heartbeat_responses": 1)"},
      {"bad scheme update",
       {"bad-scheme"},
       std::string(kPassword),
       Address::domain("echo", 7),
       1000,
       std::nullopt,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto& f : c.faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    AnyTlsServer server(args);
    ASSERT_TRUE(server.ready()) << server.log();
    const auto options = testing::relay_options();
    relay::SocketInfoSlot slot;
    std::size_t got = 0;
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto connected =
          co_await connect_outbound_stream(server.layer(c.password), options, c.target, slot);
      EXPECT_TRUE(connected.has_value()) << connected.error().debug();
      if (!connected) co_return;
      const Bytes data = test::random_bytes(1000);
      auto wrote = co_await base::write_all(*connected, data);
      EXPECT_TRUE(wrote.has_value());
      Bytes buf(4096);
      while (true) {
        auto n = co_await connected->read_some(buf);
        if (!n) {
          error = n.error();
          break;
        }
        if (*n == 0) break;
        got += *n;
        if (got == 1000 && !c.kind && c.faults != std::vector<std::string>{"close-mid-stream"}) {
          // The echo is complete; a heartbeat is answered by the next
          // (unpadded by then or not) write once padding is over.
          for (int i = 0; i < 10; ++i) {
            auto more = co_await base::write_all(*connected, ByteSpan(data).first(1));
            EXPECT_TRUE(more.has_value());
          }
          // Their echo is read before the stream closes: closing with bytes
          // unread resets the connection, and the server would lose what it
          // had not read yet (the heartbeat response among it).
          std::size_t extra = 0;
          while (extra < 10) {
            auto m = co_await connected->read_some(buf);
            if (!m || *m == 0) break;
            extra += *m;
          }
          EXPECT_EQ(extra, 10u);
          break;
        }
      }
      auto shut = co_await connected->shutdown();
      (void)shut;
    });
    EXPECT_EQ(got, c.echoed) << server.log();
    if (c.kind) {
      ASSERT_TRUE(error.has_value()) << server.log();
      EXPECT_EQ(error->kind(), *c.kind);
      EXPECT_EQ(error->display(), c.text);
    } else if (c.name != std::string("wrong password")) {
      EXPECT_FALSE(error) << error->debug();
    } else if (error) {
      // The server may close before it has read the whole handshake.
      EXPECT_EQ(error->kind(), base::IoKind::ConnectionReset) << error->debug();
    }
    if (!c.report.empty()) {
      const auto reports = server.reports(1);
      ASSERT_EQ(reports.size(), 1u) << server.log();
      EXPECT_TRUE(has(reports[0], c.report)) << reports[0];
    }
  }
  const auto now = anytls::current_padding_scheme();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->md5, anytls::kDefaultPaddingMd5);
}

}  // namespace
}  // namespace tarnix::core
