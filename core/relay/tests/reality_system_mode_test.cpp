// A line whose relay is REALITY over TCP, through the service in system mode
// (the topology is described in tests/service/system_mode_fixture.hpp). The
// REALITY test server in B relays the authenticated connection's bytes to
// ss-server, so the chain carries Shadowsocks.
#include <memory>
#include <string>

#include "system_mode_fixture.hpp"

namespace tarnix::test {
namespace {

constexpr int kRealityPort = 8443;
constexpr const char* kServerKey =
    "5151515151515151515151515151515151515151515151515151515151515151";
constexpr const char* kShortId = "0123abcd";

class RealitySystemMode : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto argv = net().in_b();
    for (const std::string& arg :
         {std::string(TARNIX_REALITY_SERVER), std::string("--listen"),
          kAddrB + ":" + std::to_string(kRealityPort), std::string("--private-key"),
          std::string(kServerKey), std::string("--short-id"), std::string(kShortId),
          std::string("--relay"), kAddrB + ":" + std::to_string(kSsPort)})
      argv.push_back(arg);
    server_ = std::make_unique<PeerProcess>(argv, dir_ / "reality.log");
    ASSERT_TRUE(server_->wait_log("listening ")) << server_->log();
  }

  std::string public_key() const {
    const std::string log = server_->log();
    const auto at = log.find("public_key ");
    if (at == std::string::npos) return {};
    return log.substr(at + 11, log.find('\n', at) - at - 11);
  }

  // Shadowsocks over REALITY over TCP to the REALITY server in B.
  std::string settings() const {
    return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
           R"(","relay":{"type":"reality","sni":"www.example.com","public_key":")" + public_key() +
           R"(","short_id":")" + kShortId + R"(","inner":{"type":"tcp","addr":")" + kAddrB + ":" +
           std::to_string(kRealityPort) + R"("}}}})";
  }

  std::unique_ptr<PeerProcess> server_;
};

TEST_F(RealitySystemMode, FetchesThroughShadowsocksOverReality) {
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  ASSERT_EQ(start_system(record_json(link_of(settings()))), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();

  // Both inbounds; the origin sees ss-server (B), which only the REALITY
  // server's relay reaches here.
  expect_fetches_through_proxy("reality");
  EXPECT_NE(server_->log().find("authenticated: version 26.3.27 short id 0123abcd00000000"),
            std::string::npos)
      << server_->log();
  EXPECT_EQ(server_->log().find("not authenticated"), std::string::npos) << server_->log();
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
