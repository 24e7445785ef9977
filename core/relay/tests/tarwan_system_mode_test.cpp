// A line whose Shadowsocks relay starts on a tarwan leaf, through the service
// in system mode (the topology is described in
// tests/service/system_mode_fixture.hpp). The tarwan test gateway runs in B,
// where its TUN device hands the tunnel's packets to B's own address: to
// ss-server, or to the tarmux test server in front of it. A capture on A's
// uplink shows that nothing but the tunnel's UDP to the gateway leaves the
// service's namespace.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "system_mode_fixture.hpp"

namespace tarnix::test {
namespace {

const std::string kMuxPsk = "e2e-mux-psk";

class TarwanSystemMode : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    gateway_ = net().start_tarwan_gateway(dir_.path(), &gateway_port_, &why,
                                          {"--control-file", control_file().string()});
    ASSERT_TRUE(gateway_) << why;
  }

  std::filesystem::path control_file() const { return dir_ / "gateway.control"; }

  // Hands the gateway one JSON object of settings (or an action) and waits
  // until it has taken it.
  void control_gateway(const std::string& json) {
    const int before = count_of(gateway_->log(), "control: ");
    replace_file(control_file(), json + "\n");
    ASSERT_TRUE(gateway_->wait_until([&] {
      return count_of(gateway_->log(), "control: ") > before;
    })) << gateway_->log();
  }

  // A tarwan leaf to `target` through the gateway at `gateway_host`.
  std::string tarwan_to(const std::string& target, const std::string& cipher = "aes",
                        const std::string& gateway_host = kAddrB) const {
    return tarwan_relay_json(target, gateway_port_, cipher, gateway_host);
  }

  // Shadowsocks to ss-server in B over `relay`.
  static std::string shadowsocks_over(const std::string& relay) {
    return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
           R"(","relay":)" + relay + "}}";
  }

  // Shadowsocks over tarmux streams whose connection is a tarwan leaf to the
  // tarmux test server in B, which hands each stream to ss-server.
  std::string shadowsocks_over_tarmux() {
    if (!tarmux_) {
      auto argv = net().in_b();
      for (const std::string& arg :
           {std::string("/usr/bin/python3"),
            std::string(TARNIX_SOURCE_DIR) + "/tests/peers/tarmux_server.py", std::string("--psk"),
            kMuxPsk, std::string("--listen"), kAddrB + ":0", std::string("--backend"),
            kAddrB + ":" + std::to_string(kSsPort), std::string("--allow"), kAddrB + "/32",
            std::string("--ready-file"), (dir_ / "tarmux.ready").string()})
        argv.push_back(arg);
      tarmux_ = std::make_unique<PeerProcess>(argv, dir_ / "tarmux.log");
      const auto port = tarmux_->wait_ready_port(dir_ / "tarmux.ready");
      EXPECT_TRUE(port) << tarmux_->log();
      tarmux_port_ = port.value_or(0);
    }
    return shadowsocks_over(R"({"type":"tarmux","inner":)" +
                            tarwan_to(kAddrB + ":" + std::to_string(tarmux_port_)) + R"(,"psk":")" +
                            kMuxPsk + R"(","route":[]})");
  }

  std::string shadowsocks_over_tarwan(const std::string& cipher = "aes") const {
    return shadowsocks_over(tarwan_to(kAddrB + ":" + std::to_string(kSsPort), cipher));
  }

  void start_line(const std::string& settings) {
    ASSERT_EQ(start_system(record_json(link_of(settings))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  // The service, set up, with a capture on A's uplink running until
  // expect_only_the_tunnel_left().
  void start_capturing() {
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
    capture_ = capture_uplink(pcap_file());
  }
  std::string pcap_file() const { return (dir_ / "uplink.pcap").string(); }

  // Nothing but the tunnel's datagrams to the gateway in the capture, and
  // a good many of those.
  void expect_only_the_tunnel_left() {
    capture_.reset();
    const std::string pcap = pcap_file();
    const std::string others = captured(
        pcap, fmt::format("ip && !(ip.addr == {} && udp.port == {})", kAddrB, gateway_port_));
    EXPECT_EQ(others, "") << others;
    const std::string tunnel = captured(pcap, fmt::format("udp.port == {}", gateway_port_));
    EXPECT_GT(std::count(tunnel.begin(), tunnel.end(), '\n'), 100) << tunnel;
  }

  std::unique_ptr<PeerProcess> gateway_, tarmux_, capture_;
  std::uint16_t gateway_port_ = 0;
  std::uint16_t tarmux_port_ = 0;
};

TEST_F(TarwanSystemMode, FetchesThroughShadowsocksInATunnelInEveryCipherMode) {
  start_capturing();
  if (HasFailure()) return;

  for (const std::string cipher : {"none", "xor", "aes"}) {
    start_line(shadowsocks_over_tarwan(cipher));
    // Both inbounds, the origin reached by ss-server (B); the capture below
    // shows that the tunnel carried them.
    expect_fetches_through_proxy("tarwan-" + cipher);
    stop_core();
  }
  for (const char* method : {"method=0", "method=1", "method=2"}) {
    EXPECT_NE(gateway_->log().find(method), std::string::npos) << gateway_->log();
  }

  expect_only_the_tunnel_left();
}

// Several fetches share the pooled tarmux connection, itself one TCP
// connection through the tunnel.
TEST_F(TarwanSystemMode, FetchesThroughTarmuxStreamsInATunnel) {
  start_capturing();
  if (HasFailure()) return;
  const std::string settings = shadowsocks_over_tarmux();
  ASSERT_FALSE(HasFailure());

  start_line(settings);
  expect_fetches_through_proxy("tarmux-1");
  expect_fetches_through_proxy("tarmux-2");
  stop_core();
  EXPECT_GE(count_of(tarmux_->log(), " stream "), 4) << tarmux_->log();

  expect_only_the_tunnel_left();
}

// The gateway closes the session and, at the next login, hands out another
// tunnel address: the connections that came from the old address are dead.
// A download that was running then ends with an error instead of hanging
// until its time-out, and the next fetch goes through the new address; with
// tarmux too, whose pooled connection died with them.
TEST_F(TarwanSystemMode, ReloginToANewAddressEndsOpenDownloadsAndTheNextFetchWorks) {
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  struct Case {
    std::string name;
    std::string settings;
  };
  const std::vector<Case> cases = {{"leaf", shadowsocks_over_tarwan()},
                                   {"tarmux", shadowsocks_over_tarmux()}};
  ASSERT_FALSE(HasFailure());
  control_gateway(R"({"new_address":true})");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_line(c.settings);
    const int logins = count_of(gateway_->log(), "openack ");
    HeldDownload held(A(), dir_ / ("held-" + c.name), "-x " + kHttpProxy,
                      kOriginByName + "/big.bin?c=relogin-" + c.name);
    ASSERT_TRUE(held.started()) << trace();

    control_gateway(R"({"action":"close","size":24})");
    ASSERT_TRUE(gateway_->wait_until([&] {
      return count_of(gateway_->log(), "openack ") >= logins + 2;
    })) << gateway_->log();

    std::string error;
    const std::string body = held.finish(&error);
    EXPECT_LT(body.size(), kBigFileSize);
    EXPECT_NE(error.find("curl: "), std::string::npos) << error;
    EXPECT_EQ(error.find("timed out"), std::string::npos) << error;

    const std::string path = "/file.bin?c=after-relogin-" + c.name;
    std::string got;
    try {
      got = fetch(A(), dir_ / "got.bin", "-x " + kHttpProxy, kOriginByName + path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << trace();
    }
    EXPECT_EQ(got, net().file);
    stop_core();
  }
}

// The tunnel's gateway and its target are names. The secure name server (a
// dnsmasq in B that knows no name and has no server to ask) refuses them, so
// both are looked up with the plain one, B's dnsmasq.
TEST_F(TarwanSystemMode, LooksNamesUpWithThePlainServerWhenTheSecureOneRefuses) {
  constexpr int kRefusingDnsPort = 5353;
  Dnsmasq refusing({"--log-queries"}, kRefusingDnsPort, kAddrB, net().in_b());
  start_service();
  ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")),
                  config_json({}, kAddrB + ":" + std::to_string(kRefusingDnsPort))),
            0)
      << trace();
  start_line(
      shadowsocks_over(tarwan_to("origin.test:" + std::to_string(kSsPort), "xor", "origin.test")));
  expect_fetches_through_proxy("by-name");
  stop_core();
  EXPECT_NE(gateway_->log().find("openack "), std::string::npos) << gateway_->log();
  EXPECT_NE(refusing.log().find("origin.test"), std::string::npos) << refusing.log();
}

}  // namespace
}  // namespace tarnix::test
