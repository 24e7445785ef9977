// "https" upstreams end to end: the service in system mode, curl in its
// namespace asking the HTTP proxy port (1088) for absolute "https" URIs of
// origin.test, which the rules send through ss-server to nghttpd and nginx
// in namespace B.
//
// The service trusts the system's roots: its namespace gets an /etc/ssl of
// its own (`ip netns exec` binds /etc/netns/<name>/ssl over /etc/ssl) whose
// bundle is the system's plus the test root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "https_origins.hpp"
#include "system_mode_fixture.hpp"

namespace tarnix::test {
namespace {

constexpr int kNghttpdPort = 8443;
constexpr int kNginxH2Port = 8444;
constexpr int kNginxH1Port = 8445;

class HttpsUpstreamSystemMode : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    https::make_pki(pki_.path(), "DNS:origin.test");
    file_ = https::add_file(pki_.path(), "file.bin", 3'000'000);

    etc_ = std::filesystem::path("/etc/netns") / A().name();
    std::filesystem::create_directories(etc_ / "ssl" / "certs");
    write_file(etc_ / "ssl" / "certs" / "ca-certificates.crt",
               read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(pki_ / "root.pem"),
               0644);
    if (std::filesystem::exists("/etc/ssl/openssl.cnf"))
      std::filesystem::copy_file("/etc/ssl/openssl.cnf", etc_ / "ssl" / "openssl.cnf");

    nghttpd_ = https::start_nghttpd(pki_.path(), kAddrB, kNghttpdPort, net().in_b());
    nginx_ = https::start_nginx(pki_.path(), kAddrB, kNginxH2Port, kNginxH1Port, net().in_b());
  }

  void TearDown() override {
    service_.reset();
    nghttpd_.reset();
    nginx_.reset();
    if (!etc_.empty()) std::filesystem::remove_all(etc_);
  }

  // curl in A through the HTTP port for https://origin.test:<port><path>.
  std::string fetch_https(int port, const std::string& path) {
    const auto authority = "origin.test:" + std::to_string(port);
    return fetch(A(), dir_ / "got.bin",
                 "-x " + kHttpProxy + " --request-target 'https://" + authority + path + "'",
                 "http://" + authority + "/");
  }

  TempDir pki_{"https-upstream-e2e"};
  std::filesystem::path etc_;
  std::string file_;
  std::unique_ptr<PeerProcess> nghttpd_, nginx_;
};

TEST_F(HttpsUpstreamSystemMode, FetchesFromHttpsOriginsThroughShadowsocks) {
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  ASSERT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();

  for (const int port : {kNghttpdPort, kNginxH2Port, kNginxH1Port}) {
    SCOPED_TRACE(port);
    std::string got;
    try {
      got = fetch_https(port, "/file.bin");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << trace();
      continue;
    }
    EXPECT_EQ(sha256_hex(base::as_bytes(got)), sha256_hex(base::as_bytes(file_)));
  }
  // nginx saw its requests come from ss-server (B), over HTTP/2 on the port
  // that offers it.
  const auto log = read_file(pki_ / "access.log");
  EXPECT_NE(log.find("HTTP/2.0 /file.bin 200 " + kAddrB), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP/1.1 /file.bin 200 " + kAddrB), std::string::npos) << log;
  EXPECT_EQ(log.find(kAddrA), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnix::test
