// "https" upstreams of the HTTP proxy against real origins on loopback:
// nghttpd (HTTP/2), nginx (HTTP/2 and HTTP/1.1 over TLS) and the scripted
// fault origin. curl asks the proxy for an absolute "https" URI
// (--request-target); routing is direct.
//
// The upstream client trusts the system's roots and nothing else, so this
// program makes the test root one of them: before any thread starts it
// enters a private mount namespace and binds a copy of the system bundle
// with the test root appended over the bundle's path. Nothing outside the
// process sees the change.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "base/task.hpp"
#include "core/app/app_context.hpp"
#include "core/inbound/http/http_server.hpp"
#include "https_origins.hpp"
#include "test_support/ports.hpp"

namespace tarnix::core::inbound::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The PKI (leaf for localhost and 127.0.0.1) and the trust set-up, once.
class TrustedRoot : public ::testing::Environment {
 public:
  static inline test::TempDir* dir = nullptr;
  static inline std::string why_not;

  void SetUp() override {
    dir = new test::TempDir("https-upstream");
    test::https::make_pki(dir->path(), "DNS:localhost,IP:127.0.0.1");
    const auto bundle = dir->path() / "bundle.crt";
    test::write_file(bundle, test::read_file(kSystemBundle) + test::read_file(*dir / "root.pem"),
                     0644);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
      why_not = std::string("cannot make the test root trusted: ") + std::strerror(errno);
  }
  void TearDown() override {
    delete dir;
    dir = nullptr;
  }
};
[[maybe_unused]] auto* const kTrustedRoot = ::testing::AddGlobalTestEnvironment(new TrustedRoot);

struct Fetched {
  int curl_exit = -1;
  int status = 0;
  std::string body;
};

class HttpsUpstream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TrustedRoot::why_not.empty()) GTEST_SKIP() << TrustedRoot::why_not;
    app::testing::write_rules(dir_, "default.conf", "");
    auto config = app::testing::test_config();
    config.ctl.proxy_mode = 2;  // everything direct
    relay::SocketOptions options;
    options.out_if_luid = ::if_nametoindex("lo");
    auto app = app::build_app_context(options, dir_.path(), config);
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& task : listeners_)
      task.abort();
    work_.reset();
    for (int i = 0; i < 500 && !io_.stopped(); ++i)
      std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }

  static const std::filesystem::path& pki() { return TrustedRoot::dir->path(); }

  std::uint16_t start_proxy(std::shared_ptr<base::Clock> clock = nullptr) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    proxy::InboundContext context;
    context.app = app_;
    context.outbound = [] { return std::optional<ResolvedOutbound>(ResolvedOutbound{}); };
    if (clock) context.clock = std::move(clock);
    listeners_.push_back(
        base::spawn(io_, http_accept_loop(HttpInbound{std::move(acceptor), {}, context})));
    return port;
  }

  // curl through the proxy with "https://<authority><path>" as the request
  // target; `extra` adds options (a body, headers).
  Fetched fetch(std::uint16_t proxy, const std::string& authority, const std::string& path,
                const std::string& extra = "") {
    const auto out = dir_ / "body.bin";
    std::filesystem::remove(out);
    const auto text = test::run_command(
        fmt::format("curl -s --max-time 30 -o {} -w '%{{http_code}}' -x http://127.0.0.1:{} {} "
                    "--request-target 'https://{}{}' 'http://{}/'; echo \" exit=$?\"",
                    out.string(), proxy, extra, authority, path, authority));
    Fetched got;
    std::istringstream in(text);
    std::string exit_word;
    in >> got.status >> exit_word;
    if (exit_word.starts_with("exit=")) got.curl_exit = std::stoi(exit_word.substr(5));
    if (std::filesystem::exists(out)) got.body = test::read_file(out);
    return got;
  }

  test::TempDir dir_{"https-upstream-case"};
  std::shared_ptr<app::AppContext> app_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<base::Task<void>> listeners_;
};

std::string hex_digest(const std::string& data) {
  return test::sha256_hex(
      base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The access log of nginx: the protocol of each request and how many
// connections carried them.
struct AccessLog {
  std::vector<std::string> protocols;
  std::set<std::string> connections;
};
AccessLog read_access_log(const std::filesystem::path& file) {
  AccessLog log;
  std::istringstream lines(test::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string connection, protocol;
    fields >> connection >> protocol;
    log.connections.insert(connection);
    log.protocols.push_back(protocol);
  }
  return log;
}

TEST_F(HttpsUpstream, BodiesArriveWholeOverTheProtocolTheOriginChose) {
  const auto small = test::https::add_file(pki(), "small.bin", 300'000);
  // Larger than both windows announced to the server: the transfer only
  // finishes if the windows are given back as the client reads.
  const auto big = test::https::add_file(pki(), "big.bin", 7'000'000);
  const auto nghttpd_port = test::free_loopback_port();
  const auto nginx_h2 = test::free_loopback_port();
  const auto nginx_h1 = test::free_loopback_port();
  auto nghttpd = test::https::start_nghttpd(pki(), "127.0.0.1", nghttpd_port);
  auto nginx = test::https::start_nginx(pki(), "127.0.0.1", nginx_h2, nginx_h1);
  const auto proxy = start_proxy();

  struct Row {
    const char* name;
    std::string authority;
    std::string path;
    const std::string* file;
    const char* nginx_protocol;  // nullptr: not nginx
  };
  const std::vector<Row> rows = {
      {"nghttpd h2", fmt::format("127.0.0.1:{}", nghttpd_port), "/small.bin", &small, nullptr},
      {"nghttpd h2 big", fmt::format("127.0.0.1:{}", nghttpd_port), "/big.bin", &big, nullptr},
      {"nginx h2", fmt::format("127.0.0.1:{}", nginx_h2), "/big.bin", &big, "HTTP/2.0"},
      {"nginx http/1.1", fmt::format("127.0.0.1:{}", nginx_h1), "/big.bin", &big, "HTTP/1.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = read_access_log(pki() / "access.log").protocols.size();
    const auto got = fetch(proxy, row.authority, row.path);
    EXPECT_EQ(got.curl_exit, 0);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), row.file->size());
    EXPECT_EQ(hex_digest(got.body), hex_digest(*row.file));
    if (row.nginx_protocol) {
      const auto log = read_access_log(pki() / "access.log");
      ASSERT_EQ(log.protocols.size(), before + 1);
      EXPECT_EQ(log.protocols.back(), row.nginx_protocol);
    }
  }
}

// The watch on a resting connection reads nothing of TLS: the connection
// comes back usable, and nginx sees one connection for all requests.
TEST_F(HttpsUpstream, RestingHttp11ConnectionOverTlsIsReused) {
  const auto small = test::https::add_file(pki(), "small.bin", 3'000);
  const auto h2_port = test::free_loopback_port();
  const auto h1_port = test::free_loopback_port();
  auto nginx = test::https::start_nginx(pki(), "127.0.0.1", h2_port, h1_port);
  const auto proxy = start_proxy();
  for (int i = 0; i < 3; ++i) {
    // Time for the watch to start waiting on the resting connection.
    if (i > 0) std::this_thread::sleep_for(200ms);
    const auto got = fetch(proxy, fmt::format("127.0.0.1:{}", h1_port), "/small.bin");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, small);
  }
  const auto log = read_access_log(pki() / "access.log");
  EXPECT_EQ(log.protocols.size(), 3u);
  EXPECT_EQ(log.connections.size(), 1u);
}

TEST_F(HttpsUpstream, RequestBodiesReachAnHttp2Origin) {
  const auto upload = test::https::add_file(pki(), "upload.bin", 3'000'000);
  const auto port = test::free_loopback_port();
  auto nghttpd = test::https::start_nghttpd(pki(), "127.0.0.1", port);
  const auto proxy = start_proxy();
  const auto file = (pki() / "www" / "upload.bin").string();
  // With a length, and chunked (which HTTP/2 carries as plain DATA frames).
  // (No "Expect: 100-continue": curl would wait a second for an answer the
  // proxy does not give.)
  for (const auto& extra :
       {fmt::format("-H 'Expect:' --data-binary @{}", file),
        fmt::format("-H 'Expect:' -H 'Transfer-Encoding: chunked' --data-binary @{}", file)}) {
    SCOPED_TRACE(extra);
    const auto got = fetch(proxy, fmt::format("127.0.0.1:{}", port), "/echo", extra);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(hex_digest(got.body), hex_digest(upload));
  }
}

TEST_F(HttpsUpstream, Http2ConnectionIsSharedUntilItIsTwentySecondsOld) {
  const auto port = test::free_loopback_port();
  auto origin = test::https::start_fault_origin(pki(), port, "h2");
  auto clock = std::make_shared<base::ManualClock>();
  const auto proxy = start_proxy(clock);
  const auto authority = fmt::format("127.0.0.1:{}", port);

  EXPECT_EQ(fetch(proxy, authority, "/ok/1").body, "ok:/ok/1");
  EXPECT_EQ(fetch(proxy, authority, "/ok/2").body, "ok:/ok/2");
  EXPECT_EQ(origin->log().find("conn 2"), std::string::npos) << origin->log();
  // Queued 19 s ago: still used. Queued 20 s ago: dropped, a new one opens.
  clock->advance(19s);
  EXPECT_EQ(fetch(proxy, authority, "/ok/3").body, "ok:/ok/3");
  EXPECT_EQ(origin->log().find("conn 2"), std::string::npos) << origin->log();
  clock->advance(20s);
  EXPECT_EQ(fetch(proxy, authority, "/ok/4").body, "ok:/ok/4");
  EXPECT_TRUE(origin->wait_log("conn 2")) << origin->log();
}

TEST_F(HttpsUpstream, ConnectionTheServerSentAwayIsNotReused) {
  const auto port = test::free_loopback_port();
  auto origin = test::https::start_fault_origin(pki(), port, "h2");
  const auto proxy = start_proxy();
  const auto authority = fmt::format("127.0.0.1:{}", port);
  EXPECT_EQ(fetch(proxy, authority, "/ok-goaway").body, "ok:/ok-goaway");
  const auto next = fetch(proxy, authority, "/ok/after");
  EXPECT_EQ(next.body, "ok:/ok/after");
  EXPECT_TRUE(origin->wait_log("conn 2")) << origin->log();
}

TEST_F(HttpsUpstream, FailedExchangesCloseTheClientConnection) {
  const auto h2_port = test::free_loopback_port();
  const auto h1_port = test::free_loopback_port();
  auto h2_origin = test::https::start_fault_origin(pki(), h2_port, "h2");
  auto h1_origin = test::https::start_fault_origin(pki(), h1_port, "http/1.1");
  const auto proxy = start_proxy();

  // curl: 52 is an empty reply, 18 a body cut short.
  struct Row {
    const char* name;
    std::uint16_t port;
    const char* path;
    int curl_exit;
  };
  const std::vector<Row> rows = {
      {"h2 stream reset before the head", h2_port, "/reset", 52},
      {"h2 GOAWAY before the head", h2_port, "/goaway", 52},
      {"h2 connection lost mid-body", h2_port, "/cut", 18},
      {"http/1.1 over TLS connection lost mid-body", h1_port, "/cut", 18},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = fetch(proxy, fmt::format("127.0.0.1:{}", row.port), row.path);
    EXPECT_EQ(got.curl_exit, row.curl_exit);
    if (row.curl_exit == 18) {
      EXPECT_EQ(got.status, 200);
      EXPECT_LT(got.body.size(), 100'000u);
    }
  }
  // None of that keeps the origin from being reached again.
  EXPECT_EQ(fetch(proxy, fmt::format("127.0.0.1:{}", h2_port), "/ok/1").body, "ok:/ok/1");
}

TEST_F(HttpsUpstream, RefusedCertificateIsAnswered500) {
  const auto port = test::free_loopback_port();
  auto origin = test::https::start_fault_origin(pki(), port, "h2", "self");
  // The trusted leaf names 127.0.0.1 and localhost, not 127.0.0.2.
  const auto other_port = test::free_loopback_port();
  auto misnamed = test::https::start_nghttpd(pki(), "127.0.0.2", other_port);
  const auto proxy = start_proxy();
  // A self-signed leaf, and a trusted leaf under a name it was not issued for.
  for (const auto& authority :
       {fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.2:{}", other_port)}) {
    SCOPED_TRACE(authority);
    const auto got = fetch(proxy, authority, "/ok/1");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "");
  }
  EXPECT_EQ(origin->log().find("req "), std::string::npos) << origin->log();
}

}  // namespace
}  // namespace tarnix::core::inbound::http
