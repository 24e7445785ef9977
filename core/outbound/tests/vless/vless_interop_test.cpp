// connect_outbound_stream for VLESS against v2ray's VLESS inbound on
// loopback, plain and behind its TLS (a test CA's certificate, the CA trusted
// through the settings directory's extra relay roots), in front of an echo
// origin: random bytes both ways at once, compared by hash, by address and by
// name. A user id v2ray does not know ends the connection before any
// response byte.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/outbound_connect.hpp"
#include "loopback_peers.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using base::ByteSpan;
using test::EchoServer;

// 4 MiB and 17 bytes, 4194321 in all, so the transfer does not end on a round block boundary.
constexpr std::size_t kExchangeSize = 4 * 1024 * 1024 + 17;
// The server's configuration and the client's layer both use this id; they must agree for the echo
// test to be let through.
const std::string kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";
// This name goes into the certificate's subjectAltName and is the SNI the client sends, so the two
// have to stay the same.
const std::string kServerName = "vless.test";

// A CA and v2ray's certificate for vless.test, and v2ray itself with one
// plain and one TLS VLESS inbound. Names are answered from its static hosts
// only ("echo.test", IPv4), and only loopback destinations are let out.
class V2ray {
 public:
  // The steps depend on each other: the CA signs the server's certificate, the configuration names
  // the certificate files, and the process starts last, when all of them exist.
  V2ray() {
    // Each command runs in a shell of its own, so each needs this cd for its relative file names
    // to land in the temporary directory.
    const std::string at = "cd '" + dir_.path().string() + "' && ";
    // The -nodes switch leaves the keys unencrypted; otherwise openssl would want a passphrase and
    // v2ray could not load the key.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    test::run_command(at + "openssl req -x509 " + ec +
                      "-days 2 -subj /CN=VLESS-Test-CA -keyout ca.key -out ca.pem "
                      "-addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
    // The extensions are supplied by a file at signing time, because openssl x509 -req does not
    // copy them from the request by default. The file must therefore be written before the next
    // command.
    test::write_file(dir_ / "server.ext",
                     "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:" + kServerName + "\n");
    test::run_command(at + "openssl req -new " + ec + "-subj /CN=" + kServerName +
                      " -keyout server.key -out server.csr 2>/dev/null && openssl x509 -req -in "
                      "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "
                      "server.ext -out server.pem 2>/dev/null");
    // This text is joined by hand, so its braces are single. It later enters fmt::format as an
    // argument, whose braces are not interpreted; the format strings below have to double theirs.
    const std::string clients = R"({"clients":[{"id":")" + kUserId + R"("}],"decryption":"none"})";
    const auto inbound = [&](std::uint16_t port, const std::string& stream) {
      return fmt::format(
          R"({{"listen":"127.0.0.1","port":{},"protocol":"vless","settings":{},"streamSettings":{}}})",
          port, clients, stream);
    };
    const std::string tls = fmt::format(
        R"({{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}})",
        (dir_ / "server.pem").string(), (dir_ / "server.key").string());
    // Routing rules are tried in order and the first match wins, so the block rule must stay last:
    // it matches all TCP and UDP left over. UseIPv4 makes the direct outbound resolve echo.test
    // through the hosts table, to 127.0.0.1.
    test::write_file(
        dir_ / "config.json",
        fmt::format(
            R"({{"log":{{"loglevel":"info"}},
 "dns":{{"hosts":{{"echo.test":"127.0.0.1"}},"servers":[]}},
 "inbounds":[{},{}],
 "outbounds":[{{"tag":"direct","protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}},
              {{"tag":"block","protocol":"blackhole"}}],
 "routing":{{"rules":[
   {{"type":"field","domain":["full:echo.test"],"outboundTag":"direct"}},
   {{"type":"field","ip":["127.0.0.0/8"],"outboundTag":"direct"}},
   {{"type":"field","network":"tcp,udp","outboundTag":"block"}}]}}}})",
            inbound(plain_port, R"({"network":"tcp","security":"none"})"), inbound(tls_port, tls)));
    child_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"v2ray", "-config", (dir_ / "config.json").string()},
        dir_ / "v2ray.log");
  }

  // The log is waited on just when the process did start.
  bool ready() const { return child_->started() && child_->wait_log("started"); }
  std::string log() const { return child_->log(); }
  std::string ca_pem() const { return test::read_file(dir_ / "ca.pem"); }

  // Both ports are chosen by member initialisers, which run before the constructor's body writes
  // them into the configuration.
  const std::uint16_t plain_port = test::free_loopback_port();
  const std::uint16_t tls_port = test::free_loopback_port();

 private:
  // Declared before child_, so it is destroyed after it: the process object goes first, then the
  // directory with its configuration and log.
  test::TempDir dir_{"v2ray"};
  std::unique_ptr<test::PeerProcess> child_;
};

class VlessInterop : public ::testing::Test {
 protected:
  // One server serves the whole suite. Its constructor has to finish before the CA can be read,
  // and the CA must be in the settings before a test opens its first TLS connection.
  static void SetUpTestSuite() {
    v2ray_ = new V2ray();
    relay::testing::use_settings_once({{"relay_roots", v2ray_->ca_pem()}});
  }
  static void TearDownTestSuite() {
    delete v2ray_;
    v2ray_ = nullptr;
  }
  // A fatal failure here keeps the test body from running against a server that is not up, and
  // shows the server's log instead.
  void SetUp() override { ASSERT_TRUE(v2ray_->ready()) << v2ray_->log(); }

  // Builds the VLESS layer over plain TCP or over TLS. The user id is a parameter so that the
  // refusal cases can pass one the server does not accept.
  static ResolvedStream layer(bool tls, std::string uuid = kUserId) {
    config::RelayConfig relay = testing::tcp_relay(v2ray_->plain_port);
    // TLS has its own inbound, so the port changes along with the wrapping. The connection goes to
    // a loopback address, and the SNI supplies the name for the certificate.
    if (tls)
      relay = config::TlsRecord{
          .sni = kServerName,
          .alpn = {},
          .use_client_cert = false,
          .inner = config::TcpRecord{testing::loopback_address(v2ray_->tls_port)}};
    return resolved::Vless{.relay = std::move(relay), .uuid = std::move(uuid)};
  }

  static inline V2ray* v2ray_ = nullptr;
};

// Writes everything in slices of uneven size, so that write boundaries fall at changing offsets.
// The stream and the bytes behind the span must outlive the coroutine, which holds no copy of
// them.
asio::awaitable<base::IoResult<void>> send_all(OutboundStream& stream, ByteSpan data) {
  const std::size_t sizes[] = {1, 4096, 1000, 70000, 5};
  std::size_t i = 0;
  while (!data.empty()) {
    // The sizes repeat every 75102 bytes, and the last slice is cut to what remains. If each write
    // takes its whole slice, 55 rounds leave 63711 bytes, sent as 1, 4096, 1000 and 58614.
    const ByteSpan slice = data.first(std::min(data.size(), sizes[i++ % std::size(sizes)]));
    auto n = co_await stream.write_some(slice);
    if (!n) co_return std::unexpected(n.error());
    // A write may take less than its slice; moving on by the count it reports sends the rest with
    // the next slice.
    data = data.subspan(*n);
  }
  co_return co_await stream.flush();
}

TEST_F(VlessInterop, EchoBothWays) {
  EchoServer echo;
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  for (const bool tls : {false, true}) {
    // The two targets exercise both of the server's direct routes, the one by IP range and the one
    // by name.
    for (const Address& target :
         {Address::ip(loopback, echo.port()), Address::domain("echo.test", echo.port())}) {
      SCOPED_TRACE(fmt::format("{} to {}", tls ? "tls" : "plain", target));
      const ResolvedStream vless = layer(tls);
      const auto options = testing::relay_options();
      relay::SocketInfoSlot slot;
      const Bytes sent = test::random_bytes(kExchangeSize);
      Bytes received;
      // The error is carried out of the coroutine because an ASSERT macro contains a plain return,
      // which a coroutine cannot have. Inside there are just EXPECT checks.
      std::optional<base::IoError> error;
      base::testing::run_async([&]() -> asio::awaitable<void> {
        auto connected = co_await connect_outbound_stream(vless, options, target, slot);
        if (!connected) {
          error = connected.error();
          co_return;
        }
        EXPECT_FALSE(slot.has_value()) << "the stream took the socket facts";
        auto local = connected->local_address();
        EXPECT_TRUE(local.has_value() && local->address() == loopback);
        // Neither coroutine runs until the && below awaits them together. Sending all 4 MiB before
        // reading could stall: the echoed bytes would fill the buffers on the way back, and the
        // origin would stop reading.
        auto out = send_all(*connected, sent);
        auto in = testing::receive(*connected, received, sent.size(), connected->read_size());
        const auto results = co_await (std::move(out) && std::move(in));
        EXPECT_TRUE(std::get<0>(results).has_value()) << std::get<0>(results).error().debug();
        EXPECT_TRUE(std::get<1>(results).has_value()) << std::get<1>(results).error().debug();
      });
      ASSERT_FALSE(error) << error->debug() << v2ray_->log();
      EXPECT_EQ(received.size(), sent.size());
      // Comparing hashes keeps a failure message short, where comparing the buffers could print
      // megabytes.
      EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(sent));
    }
  }
}

// v2ray closes a connection whose user id it does not know without a
// response; a user id that does not parse fails the connect itself.
TEST_F(VlessInterop, Refusals) {
  EchoServer echo;
  const Address target = testing::loopback_address(echo.port());
  const struct {
    const char* name;
    bool tls;
    std::string uuid;
    // Tells where the refusal must show. With an unknown id the connect succeeds, as it does not
    // wait for the server's verdict, and the first read fails; a malformed id fails the connect.
    bool connects;
    base::IoKind kind;
    std::string text;
  } cases[] = {
      {"unknown user id", false, "00000000-0000-0000-0000-000000000000", true,
       base::IoKind::UnexpectedEof, "VLESS response truncated"},
      {"unknown user id over tls", true, "00000000-0000-0000-0000-000000000000", true,
       base::IoKind::UnexpectedEof, "VLESS response truncated"},
      {"malformed user id", false, "b831381d-6324", false, base::IoKind::Other,
       "expected 32 hex chars, got 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedStream vless = layer(c.tls, c.uuid);
    const auto options = testing::relay_options();
    relay::SocketInfoSlot slot;
    // Both phases report through the same error variable, so this flag records whether the connect
    // got through.
    bool connected_ok = false;
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await connect_outbound_stream(vless, options, target, slot);
      if (!connected) {
        error = connected.error();
        co_return;
      }
      connected_ok = true;
      // The header alone: payload v2ray leaves unread would turn its close
      // into a reset.
      auto flushed = co_await connected->flush();
      if (!flushed) {
        error = flushed.error();
        co_return;
      }
      Bytes buf(64);
      const base::MutableByteSpan into(buf);
      auto r = co_await connected->read_some(into);
      if (!r) error = r.error();
    });
    EXPECT_EQ(connected_ok, c.connects);
    // A read that succeeds leaves the error empty and fails here, before the error is
    // dereferenced.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind) << error->debug();
    EXPECT_EQ(error->display(), c.text);
  }
  // Checked once after all cases: no refused request may have reached the origin.
  EXPECT_EQ(echo.accepted(), 0);
}

}  // namespace
}  // namespace tarnix::core
