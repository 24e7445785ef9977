// The SOCKS inbound on a real loopback listener: curl as the client (SOCKS4,
// SOCKS4a, SOCKS5, SOCKS5 with names) towards a local HTTP origin, direct by
// the rules and proxied through ss-server; the connect failures and the
// mixed-port dispatch seen from a raw client socket. Names resolve only
// through the test's own dnsmasq.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "base/task.hpp"
#include "core/app/app_context.hpp"
#include "core/inbound/http/http_server.hpp"
#include "core/inbound/socks/socks_server.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/hex.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Bytes;
using test::hex;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

config::RelayConfig tcp_relay(std::uint16_t port) {
  return config::TcpRecord{Address::ip(kLoopback, port)};
}

// An outbound that is never reached by a direct route: a Shadowsocks server
// on a port nobody listens on.
ResolvedOutbound unused_outbound() {
  const std::uint16_t port = test::free_loopback_port();
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "unused");
  return ResolvedOutbound{
      .relay = tcp_relay(port),
      .stream = resolved::Shadowsocks{
          .relay = tcp_relay(port),
          .params = {.method = ShadowsocksMethod::Aes128Gcm, .key = keys->key}}};
}

// The server on its own io_context and threads, so that the test's thread is
// free to run curl and raw sockets.
class RunningServer {
 public:
  RunningServer(SocksSettings settings, HttpConnectionHandler http = {}) {
    tcp::acceptor acceptor(io_, tcp::endpoint(kLoopback, 0));
    port_ = acceptor.local_endpoint().port();
    SocksServer server;
    server.tcp.emplace(SocksTcpServer{.settings = std::move(settings), .http = std::move(http)});
    server.tcp->listeners.push_back(std::move(acceptor));
    task_ = base::spawn(io_.get_executor(), [server = std::move(server)]() mutable {
      return socks_server_task(std::move(server));
    });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningServer() {
    task_.abort();
    // Bounded wait for the accept loop to go; connection tasks still open are
    // dropped with the io_context.
    for (int i = 0; i < 200 && !task_.is_finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::uint16_t port_ = 0;
  base::Task<SocksResult> task_;
  std::vector<std::thread> threads_;
};

// A blocking client socket on 127.0.0.1 with bounded waits.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void send(const Bytes& data) {
    EXPECT_EQ(::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Exactly n bytes, or what came before the end or the guard time.
  Bytes receive(std::size_t n) {
    Bytes out;
    std::uint8_t buf[4096];
    while (out.size() < n && test::wait_ready(fd_.get(), POLLIN, 10'000)) {
      const ssize_t got = ::recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // The server closed the connection (after whatever it sent).
  bool closed_after(std::size_t n) {
    const Bytes got = receive(n);
    if (got.size() != n) return false;
    std::uint8_t byte = 0;
    return test::wait_ready(fd_.get(), POLLIN, 10'000) && ::recv(fd_.get(), &byte, 1, 0) <= 0;
  }

 private:
  base::UniqueFd fd_;
};

struct CurlResult {
  int exit_code = -1;
  std::string body;
};

CurlResult curl(const std::string& arguments) {
  // No proxy from the environment; IPv4 for names curl resolves itself.
  const std::string out = test::run_command(
      "env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY "
      "curl -sS -4 --max-time 20 " +
      arguments + " 2>/dev/null; echo \"~$?\"");
  const auto mark = out.rfind('~');
  return CurlResult{std::stoi(out.substr(mark + 1)), out.substr(0, mark)};
}

class SocksInbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("socks-inbound");
    // The origin's file: large enough to take many reads.
    std::string body;
    for (int i = 0; body.size() < 300'000; ++i)
      body += "line " + std::to_string(i) + " of the origin's file\n";
    test::write_file(*dir_ / "file.txt", body);
    body_ = new std::string(std::move(body));
    origin_port_ = test::free_loopback_port();
    origin_ =
        new test::PeerProcess({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                               std::to_string(origin_port_), "--directory", dir_->path().string()},
                              *dir_ / "origin.log");
    ASSERT_TRUE(origin_->wait_log("Serving HTTP")) << origin_->log();
    dns_ = new test::Dnsmasq(
        {"--local=/localhost/", "--local=/test/", "--host-record=localhost,127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete origin_;
    delete body_;
    delete dir_;
  }

  // A routing context whose rule file holds `rules`, resolving through the
  // test's dnsmasq, proxy mode 1 (unmatched targets go through the outbound).
  std::shared_ptr<app::AppContext> context_with(const std::string& rules) {
    roots_.push_back(std::make_unique<test::TempDir>("socks-rules"));
    app::testing::write_rules(*roots_.back(), "default.conf", rules);
    auto config = app::testing::test_config("127.0.0.1:" + std::to_string(dns_->port()));
    auto built = app::build_app_context({}, roots_.back()->path(), config);
    EXPECT_TRUE(built) << built.error();
    return *built;
  }

  SocksSettings settings_for(std::shared_ptr<app::AppContext> app, ResolvedOutbound outbound) {
    SocksSettings settings;
    settings.context.app = std::move(app);
    settings.context.outbound = [outbound] { return std::optional<ResolvedOutbound>(outbound); };
    settings.udp_associate = SocketAddress{kLoopback, 1086};
    return settings;
  }

  SocksSettings direct_settings() {
    // An IP literal sent as a name is routed as a name (IP-CIDR rules are for
    // address targets), hence the DOMAIN rule for "127.0.0.1".
    return settings_for(context_with("IP-CIDR,127.0.0.0/8,DIRECT\n"
                                     "DOMAIN,localhost,DIRECT\n"
                                     "DOMAIN,127.0.0.1,DIRECT\n"
                                     "DOMAIN-SUFFIX,blocked.test,REJECT\n"),
                        unused_outbound());
  }

  std::string origin_url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(origin_port_) + "/file.txt";
  }

  static test::TempDir* dir_;
  static std::string* body_;
  static std::uint16_t origin_port_;
  static test::PeerProcess* origin_;
  static test::Dnsmasq* dns_;
  std::vector<std::unique_ptr<test::TempDir>> roots_;
};

test::TempDir* SocksInbound::dir_ = nullptr;
std::string* SocksInbound::body_ = nullptr;
std::uint16_t SocksInbound::origin_port_ = 0;
test::PeerProcess* SocksInbound::origin_ = nullptr;
test::Dnsmasq* SocksInbound::dns_ = nullptr;

TEST_F(SocksInbound, CurlFetchesDirectWithEverySocksVersion) {
  const SocksSettings settings = direct_settings();
  const auto traffic = settings.context.app->traffic;
  RunningServer server(settings);
  const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  // With --socks4 and --socks5 curl resolves "localhost" and sends an address;
  // with --socks4a and --socks5-hostname the server resolves the name.
  struct Row {
    const char* flag;
    const char* host;
  };
  // curl's SOCKS4a sends even an IP literal as a host name: the lookups take
  // it as the address it writes out. Other names are resolved by the test's
  // dnsmasq, which knows only "localhost".
  const Row rows[] = {
      {"--socks4", "127.0.0.1"},          {"--socks4", "localhost"},
      {"--socks4a", "localhost"},         {"--socks4a", "127.0.0.1"},
      {"--socks5", "127.0.0.1"},          {"--socks5", "localhost"},
      {"--socks5-hostname", "127.0.0.1"}, {"--socks5-hostname", "localhost"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.flag) + " " + row.host);
    const CurlResult result =
        curl(std::string(row.flag) + " " + proxy + " " + origin_url(row.host));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.body == *body_)
        << "got " << result.body.size() << " bytes: " << result.body.substr(0, 400);
  }
  // Direct connections are not counted.
  EXPECT_EQ(traffic->tx.load(), 0u);
  EXPECT_EQ(traffic->rx.load(), 0u);
}

// curl with --proxy-user offers both no authentication and the password.
TEST_F(SocksInbound, CurlWithPasswords) {
  const std::string url = origin_url("127.0.0.1");
  {
    // Without users no password is asked for, whatever the client offers.
    RunningServer server(direct_settings());
    const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(server.port());
    const CurlResult result = curl(proxy + " --proxy-user alice:s3cret " + url);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.body == *body_);
  }
  SocksSettings settings = direct_settings();
  settings.users = std::make_shared<const SocksUserTable>(SocksUserTable{{"alice", "s3cret"}});
  RunningServer server(settings);
  const std::string proxy = "--socks5 127.0.0.1:" + std::to_string(server.port());
  struct Row {
    const char* credentials;
    bool served;
  };
  const Row rows[] = {
      {"--proxy-user alice:s3cret", true},
      {"--proxy-user alice:wrong", false},
      {"", false},  // no authentication offered
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.credentials);
    const CurlResult result = curl(proxy + " " + row.credentials + " " + url);
    EXPECT_EQ(result.exit_code == 0, row.served) << "curl exit " << result.exit_code;
    EXPECT_EQ(result.body == *body_, row.served);
  }
}

TEST_F(SocksInbound, CurlFetchesThroughShadowsocks) {
  const std::uint16_t ss_port = test::free_loopback_port();
  test::TempDir dir("socks-ss");
  test::PeerProcess ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                        "inbound-pass", "-m", "aes-128-gcm"},
                       dir / "ss-server.log");
  ASSERT_TRUE(ss.wait_log("tcp server listening")) << ss.log();
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "inbound-pass");
  ASSERT_TRUE(keys.has_value());
  const ResolvedOutbound outbound{
      .relay = tcp_relay(ss_port),
      .stream = resolved::Shadowsocks{
          .relay = tcp_relay(ss_port),
          .params = {.method = ShadowsocksMethod::Aes128Gcm, .key = keys->key}}};
  // No rule matches the origin: proxy mode 1 sends it through the outbound.
  const SocksSettings settings =
      settings_for(context_with("DOMAIN-SUFFIX,blocked.test,REJECT\n"), outbound);
  const auto traffic = settings.context.app->traffic;
  RunningServer server(settings);
  const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  for (const char* flag : {"--socks5", "--socks4"}) {
    SCOPED_TRACE(flag);
    const std::uint64_t rx_before = traffic->rx.load();
    const CurlResult result = curl(std::string(flag) + " " + proxy + " " + origin_url("127.0.0.1"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.body == *body_)
        << "got " << result.body.size() << " bytes: " << result.body.substr(0, 400);
    // The request went out and the file (with its framing) came back counted.
    EXPECT_GT(traffic->tx.load(), 0u);
    EXPECT_GE(traffic->rx.load() - rx_before, body_->size());
  }
}

// Replies to CONNECTs that cannot be carried out, byte for byte.
TEST_F(SocksInbound, ConnectFailuresOnTheWire) {
  RunningServer server(direct_settings());
  const std::uint16_t closed = test::free_loopback_port();
  const Bytes closed_port = {static_cast<std::uint8_t>(closed >> 8),
                             static_cast<std::uint8_t>(closed & 0xff)};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char* name;
    Bytes request;   // after the SOCKS5 greeting when `socks5`
    Bytes expected;  // then the server closes
    bool socks5;
  };
  const Row rows[] = {
      {"socks5, rejected by the rules",
       cat({hex("05 01 00 03 0c"), test::text_bytes("blocked.test"), hex("0050")}),
       hex("05 03 00 01 00000000 0000"), true},
      {"socks5, refused", cat({hex("05 01 00 01 7f000001"), closed_port}),
       hex("05 05 00 01 00000000 0000"), true},
      // This server has no UDP relay beside its listener: nothing would
      // receive the datagrams, so the association is refused as on a
      // TCP-only inbound.
      {"socks5, udp associate", hex("05 03 00 01 00000000 0000"), hex("05 07 00 01 00000000 0000"),
       true},
      {"socks4, refused", cat({hex("04 01"), closed_port, hex("7f000001 00")}),
       hex("00 5c 000000000000"), false},
      {"socks4a, rejected by the rules",
       cat({hex("04 01 0050 00000001 00"), test::text_bytes("blocked.test"), hex("00")}),
       hex("00 5b 000000000000"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(server.port());
    if (row.socks5) {
      client.send(hex("05 01 00"));
      EXPECT_EQ(test::to_hex(client.receive(2)), "05 00");
    }
    client.send(row.request);
    const Bytes got = client.receive(row.expected.size());
    EXPECT_EQ(test::to_hex(got), test::to_hex(row.expected));
    EXPECT_TRUE(client.closed_after(0));
  }
}

TEST_F(SocksInbound, GrantedConnectReportsTheBoundAddressAndRelays) {
  test::EchoServer echo;
  RunningServer server(direct_settings());
  RawClient client(server.port());
  client.send(hex("05 01 00"));
  EXPECT_EQ(test::to_hex(client.receive(2)), "05 00");
  client.send(hex("05 01 00 01 7f000001 " + fmt::format("{:04x}", echo.port())));
  // The local end of the server's connection to the echo origin.
  const Bytes reply = client.receive(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(test::to_hex(base::ByteSpan(reply).first(8)).substr(0, 23), "05 00 00 01 7f 00 00 01");
  EXPECT_NE(reply[8] << 8 | reply[9], 0);
  const Bytes payload = test::random_bytes(100'000);
  client.send(payload);
  EXPECT_TRUE(client.receive(payload.size()) == payload);
}

// Payload sent in the same packet as a SOCKS4 request is not lost in the
// request reader's buffer: it reaches the target before later bytes.
TEST_F(SocksInbound, Socks4PayloadWithTheRequestArrivesFirst) {
  test::EchoServer echo;
  RunningServer server(direct_settings());
  RawClient client(server.port());
  const std::string port = fmt::format("{:04x}", echo.port());
  client.send(hex("04 01 " + port + " 7f000001 00 " + test::to_hex(test::text_bytes("early,"))));
  EXPECT_EQ(test::to_hex(client.receive(8)), "00 5a 00 00 00 00 00 00");
  client.send(test::text_bytes("later"));
  EXPECT_EQ(base::as_text(client.receive(11)), "early,later");
}

TEST_F(SocksInbound, MixedPortDispatch) {
  // The HTTP proxy as the launcher plugs it in: it gets the socket with
  // nothing consumed and serves plain forwarding and CONNECT on this port.
  const SocksSettings settings = direct_settings();
  auto cache = http::create_ready_connection_cache(settings.context.clock);
  const proxy::InboundContext context = settings.context;
  HttpConnectionHandler serve_http =
      [context, cache](relay::TcpStream stream,
                       tcp::endpoint peer) -> asio::awaitable<base::IoResult<void>> {
    auto served = co_await http::serve_http_connection(std::move(stream), peer, context, cache);
    if (!served) co_return std::unexpected(base::IoError::other(served.error().display()));
    co_return base::IoResult<void>{};
  };
  {
    RunningServer server(settings, serve_http);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    for (const char* mode : {"-x", "-p -x"}) {  // forwarding, then a CONNECT tunnel
      SCOPED_TRACE(mode);
      const CurlResult result =
          curl(std::string(mode) + " " + proxy + " " + origin_url("127.0.0.1"));
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_TRUE(result.body == *body_)
          << "got " << result.body.size() << " bytes: " << result.body.substr(0, 400);
    }
  }
  // Without an HTTP side, and for bytes no proxy protocol starts with, the
  // connection is closed without a reply.
  RunningServer server(direct_settings());
  for (const char* first : {"16 03 01", "00", "47 45 54 20"}) {
    SCOPED_TRACE(first);
    RawClient client(server.port());
    client.send(hex(first));
    EXPECT_TRUE(client.closed_after(0));
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::socks
