// Shadowsocks over ShadowTLS, from end to end in system mode: in B, the
// ShadowTLS test server (tests/peers) relays the cover handshake to openssl
// s_server, whose certificate for cover.test is issued by a test CA, and then
// hands the data to ss-server; one server for each protocol version. The
// service trusts the test CA through the settings directory's extra relay
// roots. Fetches through the SOCKS and HTTP ports are compared byte for byte
// with the origin's file.
#include <fmt/format.h>

#include <string>

#include "system_mode_fixture.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/test_pki.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::test {
namespace {

// Runs each protocol version as one test over a shared set of peers. The suite setup issues the
// cover certificate, starts the cover server and then one ShadowTLS process per version, and waits
// until their ports listen. Each test then points the service at one version's port, fetches
// through the proxy and looks in that process's log for its data phase. The peers live in static
// members, so both tests use the same processes and the suite teardown frees them.
constexpr int kCoverPort = 8453;
constexpr int kV3Port = 8454;
constexpr int kV2Port = 8455;
// Serves both as the name in the cover certificate and as the relay's sni, so the two cannot drift
// apart.
const std::string kCoverName = "cover.test";
const std::string kStlsPassword = "e2e-shadowtls-password";

std::string stored_form(std::string_view pem) {
  return stored_settings_form(pem, build::kIdentityScrambleByte);
}

// Doubled braces are fmt escapes for literal ones, so the eight at the end close four objects:
// inner, relay, stream and the whole. With kV3Port and "v3", the inner address ends in :8454.
std::string ss_over_shadowtls_settings(int port, const std::string& mode) {
  return fmt::format(
      R"({{"stream":{{"type":"shadowsocks","method":"aes-128-gcm","password":"{}","relay":{{)"
      R"("password":"{}","sni":"{}","mode":"{}","inner":{{"type":"tcp","addr":"{}:{}"}}}}}}}})",
      kSsPassword, kStlsPassword, kCoverName, mode, kAddrB, port);
}

class ShadowTls : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    // Without a topology there is no B to run peers in; the pointers stay null, which the teardown
    // tolerates.
    if (!topology_) return;
    pki_ = new TestPki("Cover-CA");
    pki_->issue_server("server", kCoverName);
    auto cover = net().in_b();
    for (const std::string& arg :
         {std::string("openssl"), std::string("s_server"), std::string("-accept"),
          kAddrB + ":" + std::to_string(kCoverPort), std::string("-cert"), pki_->path("server.pem"),
          std::string("-key"), pki_->path("server.key"), std::string("-www")})
      cover.push_back(arg);
    cover_ = new PeerProcess(cover, net().dir / "s_server.log");
    // Both versions share the cover, the password and the ss-server backend; only the version,
    // listening port and log file differ.
    const auto server = [](int port, const char* version) {
      auto argv = net().in_b();
      for (const std::string& arg :
           {std::string("/usr/bin/python3"),
            std::string(TARNIX_SOURCE_DIR) + "/tests/peers/shadowtls_server.py",
            std::string("--version"), std::string(version), std::string("--password"),
            kStlsPassword, std::string("--cover"), kAddrB + ":" + std::to_string(kCoverPort),
            std::string("--listen"), kAddrB + ":" + std::to_string(port), std::string("--backend"),
            kAddrB + ":" + std::to_string(kSsPort)})
        argv.push_back(arg);
      return new PeerProcess(argv, net().dir / fmt::format("shadowtls_v{}.log", version));
    };
    v3_ = server(kV3Port, "3");
    v2_ = server(kV2Port, "2");
    for (const auto& [process, port] :
         {std::pair{cover_, kCoverPort}, {v3_, kV3Port}, {v2_, kV2Port}}) {
      // -H drops the header line, so empty output means that no socket listens on the port yet.
      const std::string listener = "ss -Hltn \"sport = :" + std::to_string(port) + "\"";
      if (!process->wait_until([&] { return !net().b->exec(listener).empty(); }))
        why_ = "nothing listens on " + std::to_string(port) + ": " + process->log();
    }
  }
  static void TearDownTestSuite() {
    // Pointers to the static members let the loop null them as well as delete them; the peers go
    // before the base teardown because they run in its topology.
    for (auto** p : {&cover_, &v3_, &v2_}) {
      delete *p;
      *p = nullptr;
    }
    delete pki_;
    pki_ = nullptr;
    SystemMode::TearDownTestSuite();
  }

  void SetUp() override {
    SystemMode::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(cover_ && cover_->running() && v3_ && v3_->running() && v2_ && v2_->running())
        << why_;
  }

  void start_over_shadowtls(const std::string& settings) {
    // Written before the service starts, so that the test CA is already in place when it runs.
    write_file(dir_ / "settings" / "relay_roots", stored_form(pki_->pem("ca.pem")));
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
    ASSERT_EQ(start_system(record_json(link_of(settings))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  static inline TestPki* pki_ = nullptr;
  static inline PeerProcess* cover_ = nullptr;
  static inline PeerProcess* v3_ = nullptr;
  static inline PeerProcess* v2_ = nullptr;
};

TEST_F(ShadowTls, ShadowsocksOverVersion3) {
  start_over_shadowtls(ss_over_shadowtls_settings(kV3Port, "v3"));
  expect_fetches_through_proxy("shadowtls-v3");
  // Matching bytes alone would not show which way they travelled; this line in the version's own
  // log does.
  EXPECT_NE(v3_->log().find("data phase (version 3)"), std::string::npos) << v3_->log();
  stop_core();
}

TEST_F(ShadowTls, ShadowsocksOverVersion2) {
  start_over_shadowtls(ss_over_shadowtls_settings(kV2Port, "v2"));
  expect_fetches_through_proxy("shadowtls-v2");
  EXPECT_NE(v2_->log().find("data phase (version 2)"), std::string::npos) << v2_->log();
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
