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
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "https_origins.hpp"
#include "system_mode_fixture.hpp"

namespace tarnix::test {
namespace {

constexpr int kNghttpdPort = 8443;
constexpr int kNginxH2Port = 8444;
constexpr int kNginxH1Port = 8445;
constexpr std::uintmax_t kBigBody = 32u << 20;

class HttpsUpstreamSystemMode : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    https::make_pki(pki_.path(), "DNS:origin.test");
    file_ = https::add_file(pki_.path(), "file.bin", 3'000'000);
    // Zeros, sparse: far more than the socket buffers and windows between
    // nginx and curl hold, so a client that stops reading keeps it streaming.
    { std::ofstream big(pki_ / "www" / "big.bin", std::ios::binary); }
    std::filesystem::resize_file(pki_ / "www" / "big.bin", kBigBody);
    std::filesystem::permissions(pki_ / "www" / "big.bin", std::filesystem::perms(0644));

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

  // curl's options and URL that ask the HTTP port of the service in A for
  // https://origin.test:<port><path>.
  static std::pair<std::string, std::string> https_request(int port, const std::string& path) {
    const auto authority = "origin.test:" + std::to_string(port);
    return {"-x " + kHttpProxy + " --request-target \"https://" + authority + path + "\"",
            "http://" + authority + "/"};
  }

  std::string fetch_https(int port, const std::string& path,
                          const std::filesystem::path& out = "got.bin") {
    const auto [args, url] = https_request(port, path);
    return fetch(A(), dir_.path() / out, args, url);
  }

  // nginx's number of the connection that carried `uri`, from its access log.
  std::optional<std::string> nginx_connection_of(const std::string& uri) const {
    std::istringstream lines(read_file(pki_ / "access.log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string connection, protocol, logged;
      fields >> connection >> protocol >> logged;
      if (logged == uri) return connection;
    }
    return std::nullopt;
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

// While an answer's body still streams, a second request to the same origin
// shares the connection when it is HTTP/2, and opens one of its own when it
// is HTTP/1.1.
TEST_F(HttpsUpstreamSystemMode, RequestBesideAStreamingBodySharesOnlyAnHttp2Connection) {
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  ASSERT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();

  struct Row {
    const char* name;
    int port;
    bool shared;
  };
  for (const Row& row : {Row{"h2", kNginxH2Port, true}, Row{"http/1.1", kNginxH1Port, false}}) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(row.port);
    const auto [held_args, held_url] = https_request(row.port, "/big.bin?held-" + tag);
    HeldDownload held(A(), dir_ / ("held-" + tag), held_args, held_url);
    ASSERT_TRUE(held.started());
    std::string beside;
    try {
      beside = fetch_https(row.port, "/file.bin?beside-" + tag, "beside.bin");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << trace();
    }
    std::string held_error;
    const auto held_body = held.finish(&held_error);
    EXPECT_EQ(held_body.size(), kBigBody) << held_error;
    EXPECT_TRUE(beside == file_) << beside.size() << " bytes";
    const auto held_connection = nginx_connection_of("/big.bin?held-" + tag);
    const auto beside_connection = nginx_connection_of("/file.bin?beside-" + tag);
    ASSERT_TRUE(held_connection && beside_connection) << read_file(pki_ / "access.log");
    EXPECT_EQ(*held_connection == *beside_connection, row.shared) << read_file(pki_ / "access.log");
  }
}

}  // namespace
}  // namespace tarnix::test
