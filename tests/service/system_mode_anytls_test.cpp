// AnyTLS from end to end in system mode: in B, the AnyTLS test server of
// tests/peers terminates TLS with a certificate of a test CA, checks the
// password and serves the proxied streams to the origin. The service trusts
// the test CA through the settings directory's extra relay roots. Fetches
// through the SOCKS and HTTP ports are compared byte for byte with the
// origin's file.
#include <fmt/format.h>

#include <string>

#include "system_mode_fixture.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/loopback.hpp"
#include "test_support/test_pki.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::test {
namespace {

constexpr int kAnyTlsPort = 8445;
const std::string kServerName = "anytls.test";
const std::string kPassword = "e2e-anytls-password";

std::string stored_form(std::string_view pem) {
  return stored_settings_form(pem, build::kIdentityScrambleByte);
}

std::string anytls_settings(const std::string& password) {
  return R"({"stream":{"type":"anytls","password":")" + password +
         R"(","client_agent":"e2e/1","relay":{"type":"tls","sni":")" + kServerName +
         R"(","alpn":[],"use_client_cert":false,"inner":{"type":"tcp","addr":")" + kAddrB + ":" +
         std::to_string(kAnyTlsPort) + R"("}}}})";
}

class AnyTls : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    if (!topology_) return;
    pki_ = new TestPki("AnyTls-CA");
    pki_->issue_server("server", kServerName);
    report_ = net().dir / "anytls-report";
    auto argv = net().in_b();
    // B's origin by name and by address; nothing else is dialled.
    for (const std::string& arg :
         {std::string("/usr/bin/python3"),
          std::string(TARNIX_SOURCE_DIR) + "/tests/peers/anytls_server.py",
          std::string("--password"), kPassword, std::string("--cert"), pki_->path("server.pem"),
          std::string("--key"), pki_->path("server.key"), std::string("--listen"),
          kAddrB + ":" + std::to_string(kAnyTlsPort), std::string("--allow"), kAddrB + "/32",
          std::string("--host"), "origin.test=" + kAddrB, std::string("--report-file"),
          report_.string()})
      argv.push_back(arg);
    server_ = new PeerProcess(argv, net().dir / "anytls-server.log");
    if (!server_->wait_log("anytls-server ready")) why_ = "anytls server: " + server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete pki_;
    pki_ = nullptr;
    SystemMode::TearDownTestSuite();
  }

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_ && server_->running()) << why_;
    write_file(dir_ / "settings" / "relay_roots", stored_form(pki_->pem("ca.pem")));
  }

  void start_over_anytls(const std::string& password) {
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
    ASSERT_EQ(start_system(record_json(link_of(anytls_settings(password)))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  static std::string report() {
    return std::filesystem::exists(report_) ? read_file(report_) : std::string();
  }

  static inline TestPki* pki_ = nullptr;
  static inline PeerProcess* server_ = nullptr;
  static inline std::filesystem::path report_;
};

TEST_F(AnyTls, FetchesThroughBothPorts) {
  start_over_anytls(kPassword);
  expect_fetches_through_proxy("anytls");
  stop_core();
  // The server checked the password and saw the target by name (SOCKS with
  // host names, and the HTTP proxy) with the agent's settings.
  const std::string seen = report();
  EXPECT_NE(seen.find(R"("password_ok": true)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("target": "origin.test:8080")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("client": "e2e/1")"), std::string::npos) << seen;
}

TEST_F(AnyTls, WrongPasswordCarriesNothing) {
  start_over_anytls("not-the-password");
  for (const auto& [name, proxy_args] :
       {std::pair{"socks", "--socks5-hostname " + kSocksProxy}, {"http", "-x " + kHttpProxy}}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/file.bin?c=anytls-wrong-") + name;
    std::string got;
    try {
      got = fetch(A(), dir_ / "got.bin", proxy_args, kOriginByName + path);
    } catch (const std::exception&) {
    }
    EXPECT_NE(got, net().file);
    EXPECT_FALSE(net().origin_client_of(path).has_value());
  }
  stop_core();
  EXPECT_NE(report().find(R"("password_ok": false)"), std::string::npos) << report();
}

}  // namespace
}  // namespace tarnix::test
