// A line whose Shadowsocks relay starts on a tarwan leaf, through the service
// in system mode (the topology is described in
// tests/service/system_mode_fixture.hpp). The tarwan test gateway runs in B,
// where its TUN device hands the tunnel's packets to ss-server on B's own
// address. A capture on A's uplink shows that nothing but the tunnel's UDP to
// the gateway leaves the service's namespace.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "system_mode_fixture.hpp"

namespace tarnix::test {
namespace {

class TarwanSystemMode : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    gateway_ = net().start_tarwan_gateway(dir_.path(), &gateway_port_, &why);
    ASSERT_TRUE(gateway_) << why;
  }

  // Shadowsocks to ss-server in B, through the tunnel of the gateway in B.
  std::string settings(const std::string& cipher) const {
    return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
           R"(","relay":)" +
           tarwan_relay_json(kAddrB + ":" + std::to_string(kSsPort), gateway_port_, cipher) + "}}";
  }

  std::unique_ptr<PeerProcess> gateway_;
  std::uint16_t gateway_port_ = 0;
};

TEST_F(TarwanSystemMode, FetchesThroughShadowsocksInATunnelInEveryCipherMode) {
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  const std::string pcap = (dir_ / "uplink.pcap").string();
  auto capture = capture_uplink(pcap);
  if (HasFailure()) return;

  for (const std::string cipher : {"none", "xor", "aes"}) {
    ASSERT_EQ(start_system(record_json(link_of(settings(cipher)))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
    // Both inbounds, the origin reached by ss-server (B); the capture below
    // shows that the tunnel carried them.
    expect_fetches_through_proxy("tarwan-" + cipher);
    stop_core();
  }
  for (const char* method : {"method=0", "method=1", "method=2"}) {
    EXPECT_NE(gateway_->log().find(method), std::string::npos) << gateway_->log();
  }

  // Nothing but the tunnel's datagrams to the gateway left A.
  capture.reset();
  const std::string others = captured(
      pcap, fmt::format("ip && !(ip.addr == {} && udp.port == {})", kAddrB, gateway_port_));
  EXPECT_EQ(others, "") << others;
  const std::string tunnel = captured(pcap, fmt::format("udp.port == {}", gateway_port_));
  EXPECT_GT(std::count(tunnel.begin(), tunnel.end(), '\n'), 100) << tunnel;
}

}  // namespace
}  // namespace tarnix::test
