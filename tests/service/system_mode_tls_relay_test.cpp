// Shadowsocks over a TLS relay, from end to end in system mode: in B,
// stunnel terminates TLS in front of ss-server and requires a client
// certificate of the test CA. The service trusts the test CA through the
// settings directory's extra relay roots and presents the client identity
// kept there. Fetches through the SOCKS and HTTP ports are compared byte for
// byte with the origin's file.
#include <fmt/format.h>

#include <string>

#include "base/bytes.hpp"
#include "system_mode_fixture.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/loopback.hpp"
#include "test_support/test_pki.hpp"

namespace tarnix::test {
namespace {

constexpr int kTlsPort = 8443;
constexpr int kSocksTlsPort = 8444;
constexpr int kMicrosocksPort = 1080;
const std::string kRelayName = "relay.test";

// The relay's PKI, made once: a CA, stunnel's certificate for relay.test and
// a client certificate, all of that CA.
TestPki* make_relay_pki() {
  auto* pki = new TestPki("Relay-CA");
  pki->issue_server("server", kRelayName);
  pki->issue_client("client");
  return pki;
}

std::string stored_form(std::string_view pem) {
  return stored_settings_form(pem, build::kIdentityScrambleByte);
}

std::string tls_relay(int port) {
  return R"({"type":"tls","sni":")" + kRelayName +
         R"(","alpn":[],"use_client_cert":true,"inner":{"type":"tcp","addr":")" + kAddrB + ":" +
         std::to_string(port) + R"("}})";
}

std::string ss_over_tls_settings() {
  return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
         R"(","relay":)" + tls_relay(kTlsPort) + "}}";
}

std::string socks5_over_tls_settings() {
  return R"({"stream":{"type":"socks5","relay":)" + tls_relay(kSocksTlsPort) + "}}";
}

class TlsRelay : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    if (!topology_) return;
    pki_ = make_relay_pki();
    const std::string conf = (net().dir / "stunnel.conf").string();
    // One TLS front for ss-server and one for a SOCKS5 server, both
    // requiring a client certificate.
    const std::string service =
        "[{}]\naccept = {}:{}\nconnect = {}:{}\ncert = {}\nkey = {}\nCAfile = {}\n"
        "requireCert = yes\nverifyChain = yes\n";
    const auto front = [&](const char* name, int port, int backend) {
      return fmt::format(fmt::runtime(service), name, kAddrB, port, kAddrB, backend,
                         pki_->path("server.pem"), pki_->path("server.key"), pki_->path("ca.pem"));
    };
    write_file(conf, "foreground = yes\npid =\ndebug = info\n" + front("ss", kTlsPort, kSsPort) +
                         front("socks", kSocksTlsPort, kMicrosocksPort));
    auto socks_argv = net().in_b();
    for (const std::string& arg : {std::string("microsocks"), std::string("-i"), kAddrB,
                                   std::string("-p"), std::to_string(kMicrosocksPort)})
      socks_argv.push_back(arg);
    microsocks_ = new PeerProcess(socks_argv, net().dir / "microsocks.log");
    auto argv = net().in_b();
    argv.push_back("stunnel4");
    argv.push_back(conf);
    stunnel_ = new PeerProcess(argv, net().dir / "stunnel.log");
    const std::string listener = "ss -Hltn \"sport = :" + std::to_string(kTlsPort) + "\"";
    if (!stunnel_->wait_until([&] { return !net().b->exec(listener).empty(); }))
      why_ = "stunnel does not listen: " + stunnel_->log();
    const std::string socks_listener =
        "ss -Hltn \"sport = :" + std::to_string(kMicrosocksPort) + "\"";
    if (!microsocks_->wait_until([&] { return !net().b->exec(socks_listener).empty(); }))
      why_ = "microsocks does not listen: " + microsocks_->log();
  }
  static void TearDownTestSuite() {
    delete stunnel_;
    stunnel_ = nullptr;
    delete microsocks_;
    microsocks_ = nullptr;
    delete pki_;
    pki_ = nullptr;
    SystemMode::TearDownTestSuite();
  }

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(stunnel_ && stunnel_->running() && microsocks_ && microsocks_->running()) << why_;
  }

  // The settings files of the service: the relay CA as an extra root and,
  // when asked, the client identity.
  void write_settings(bool with_identity) {
    write_file(dir_ / "settings" / "relay_roots", stored_form(pki_->pem("ca.pem")));
    if (!with_identity) return;
    write_file(dir_ / "settings" / "client_chain", stored_form(pki_->pem("client.pem")));
    write_file(dir_ / "settings" / "client_key", stored_form(pki_->pem("client.key")));
  }

  void start_over_tls_relay(const std::string& settings = ss_over_tls_settings()) {
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
    ASSERT_EQ(start_system(record_json(link_of(settings))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  static inline TestPki* pki_ = nullptr;
  static inline PeerProcess* stunnel_ = nullptr;
  static inline PeerProcess* microsocks_ = nullptr;
};

TEST_F(TlsRelay, ShadowsocksOverTlsWithTheServiceIdentity) {
  write_settings(true);
  start_over_tls_relay();
  expect_fetches_through_proxy("tls-relay");
  // stunnel saw the service's client certificate and passed it.
  EXPECT_NE(stunnel_->log().find("CN=client"), std::string::npos) << stunnel_->log();
  stop_core();
}

TEST_F(TlsRelay, Socks5OverTlsWithTheServiceIdentity) {
  write_settings(true);
  start_over_tls_relay(socks5_over_tls_settings());
  // By address: microsocks resolves names with B's system resolver, which
  // does not know the test's names.
  for (const auto& [name, proxy_args] :
       {std::pair{"socks", "--socks5 " + kSocksProxy}, {"http", "-x " + kHttpProxy}}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/file.bin?c=tls-socks5-") + name;
    std::string got;
    try {
      got = fetch(A(), dir_ / "got.bin", proxy_args, kOriginByAddr + path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << trace();
      continue;
    }
    EXPECT_EQ(got.size(), net().file.size());
    EXPECT_EQ(sha256_hex(base::as_bytes(got)), sha256_hex(base::as_bytes(net().file)));
    EXPECT_EQ(net().origin_client_of(path), kAddrB);
  }
  stop_core();
}

TEST_F(TlsRelay, WithoutAnIdentityNothingIsCarried) {
  write_settings(false);
  start_over_tls_relay();
  for (const auto& [name, proxy_args] :
       {std::pair{"socks", "--socks5-hostname " + kSocksProxy}, {"http", "-x " + kHttpProxy}}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/file.bin?c=no-identity-") + name;
    std::string got;
    try {
      got = fetch(A(), dir_ / "got.bin", proxy_args, kOriginByName + path);
    } catch (const std::exception&) {
    }
    EXPECT_NE(sha256_hex(base::as_bytes(got)), sha256_hex(base::as_bytes(net().file)));
    EXPECT_FALSE(net().origin_client_of(path).has_value());
  }
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
