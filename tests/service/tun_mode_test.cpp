// TUN mode from end to end: the real service in namespace A runs the adapter,
// and A's applications use the network with no proxy settings at all. Their
// TCP, their DNS (A's resolver is the adapter's DNS address) and their UDP
// enter the adapter through the capture routes and leave A only through the
// service's own connections to ss-server in B, which a capture on A's uplink
// checks. The origin's log tells who reached it: B's address when ss-server
// carried the request, A's when it went direct.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system_mode_fixture.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::test {
namespace {

const std::string kAdapterDns = "10.10.0.2";
const std::string kPeers = std::string(TARNIX_SOURCE_DIR) + "/tests/peers/";
// On B's loopback, so that A reaches it through its default route (and so
// through the adapter's capture routes); B's own address is on A's link and
// would pass beside them.
const std::string kFarAddr = "10.77.7.1";
const std::string kFarOrigin = "http://" + kFarAddr + ":" + std::to_string(kOriginPort);
constexpr int kEchoPort = 7007;
// ss-server with UDP as well, for this suite alone.
constexpr int kSsUdpPort = 8390;
const std::string kTunRules =
    "[Rule]\nDOMAIN-SUFFIX,test,PROXY\nIP-CIDR,10.77.0.0/24,PROXY\nIP-CIDR,10.77.7.0/24,PROXY\n";

// Shadowsocks for TCP and UDP, both to the UDP-enabled ss-server.
std::string ss_udp_settings() {
  const std::string server = kAddrB + ":" + std::to_string(kSsUdpPort);
  return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
         R"(","relay":{"type":"tcp","addr":")" + server + R"("}},"datagram":{"addr":")" + server +
         R"(","type":"udp"}})";
}

class TunMode : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    if (!topology_) return;
    try {
      net().b->exec("ip addr add " + kFarAddr + "/32 dev lo");
    } catch (const std::exception& e) {
      why_ = std::string("address in B: ") + e.what();
      topology_.reset();
      return;
    }
    peers_.push_back(std::make_unique<PeerProcess>(
        in_b({"ss-server", "-s", kAddrB, "-p", std::to_string(kSsUdpPort), "-k", kSsPassword, "-m",
              "aes-128-gcm", "-d", kAddrB, "-u", "-v"}),
        net().dir / "ss-server-udp.log"));
    peers_.push_back(
        std::make_unique<PeerProcess>(in_b({"/usr/bin/python3", kPeers + "udp_echo.py", "--listen",
                                            kFarAddr + ":" + std::to_string(kEchoPort)}),
                                      net().dir / "echo.log"));
  }
  static void TearDownTestSuite() {
    peers_.clear();
    SystemMode::TearDownTestSuite();
  }

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_file(dir_ / "root" / "acl" / "default.conf", kTunRules);
    // `ip netns exec` puts this file in place of A's resolv.conf.
    netns_etc_ = std::filesystem::path("/etc/netns") / A().name();
    std::filesystem::create_directories(netns_etc_);
    write_file(netns_etc_ / "resolv.conf", "nameserver " + kAdapterDns + "\n");
  }
  void TearDown() override {
    if (!netns_etc_.empty()) std::filesystem::remove_all(netns_etc_);
  }

  std::optional<std::int32_t> start_tun(const std::string& record) {
    if (!client_.send(ffi::StartTun{record})) return std::nullopt;
    return inbox_.result(ffi::kResultStart);
  }

  void start_tun_core() {
    ASSERT_EQ(start_tun(record_json(link_of(ss_udp_settings()))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  static std::vector<std::string> in_b(const std::vector<std::string>& argv) {
    auto out = net().in_b();
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  std::string links() const { return A().exec("ip -o link show"); }
  std::string routes() const { return A().exec("ip -4 route show"); }

  static inline std::vector<std::unique_ptr<PeerProcess>> peers_;
  std::filesystem::path netns_etc_;
};

// Fake-IP answers, so that a name's first packet already enters the adapter
// and no query of an application leaves A.
const std::string kFakeDns = R"({"strategy":"fake_dns"})";

TEST_F(TunMode, CarriesTheMachinesTcpDnsAndUdpWithoutLeaks) {
  start_service();
  ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_json(kFakeDns)), 0) << trace();
  const std::string pcap = (dir_ / "uplink.pcap").string();
  auto capture = capture_uplink(pcap);
  if (HasFailure()) return;

  start_tun_core();
  EXPECT_NE(links().find("tarnix"), std::string::npos) << links();
  EXPECT_NE(A().exec("ip -4 addr show dev tarnix").find("10.10.0.10/24"), std::string::npos);
  EXPECT_NE(routes().find("0.0.0.0/1 via 10.10.0.1 dev tarnix"), std::string::npos) << routes();
  EXPECT_NE(routes().find("128.0.0.0/1 via 10.10.0.1 dev tarnix"), std::string::npos) << routes();

  // Bytes that are no IP packet, written into the adapter by a program: the
  // engine drops them, says so in the log, and goes on.
  const auto garbage = dir_ / "garbage.py";
  write_file(garbage,
             "import socket\n"
             "s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)\n"
             "s.sendto(bytes([0x45, 0x00, 0xff, 0xff]) + bytes(16), ('tarnix', 0x0800))\n");
  A().exec("/usr/bin/python3 " + garbage.string());
  EXPECT_TRUE(service_->wait_log("tun: dropped a packet that does not parse")) << trace();

  // By address and by name, with no proxy option: the adapter takes them.
  EXPECT_EQ(fetch(A(), dir_ / "addr.bin", "", kFarOrigin + "/file.bin?c=tun-addr"), net().file)
      << trace();
  EXPECT_EQ(net().origin_client_of("/file.bin?c=tun-addr"), kFarAddr);
  EXPECT_EQ(fetch(A(), dir_ / "name.bin", "", kOriginByName + "/file.bin?c=tun-name"), net().file)
      << trace();
  EXPECT_EQ(net().origin_client_of("/file.bin?c=tun-name"), kAddrB);

  // dig through the interception: a fake address for a proxied name.
  const std::string answer = A().exec("dig +short +time=5 +tries=1 origin.test");
  EXPECT_EQ(answer.rfind("198.18.", 0), 0u) << answer;

  // Many connections at once.
  A().exec(
      fmt::format("seq 1 32 | xargs -P 32 -I{{}} curl -sS --max-time 30 -o /dev/null "
                  "\"{}/file.bin?c=tun-par-{{}}\"",
                  kFarOrigin));
  for (int i = 1; i <= 32; ++i) {
    EXPECT_EQ(net().origin_client_of("/file.bin?c=tun-par-" + std::to_string(i)), kFarAddr) << i;
  }

  // A TCP load through the adapter: iperf3 in B, its client in A.
  {
    PeerProcess iperf(in_b({"iperf3", "-s", "-B", kFarAddr, "-p", "5201", "-1", "--forceflush"}),
                      dir_ / "iperf3.log");
    ASSERT_TRUE(iperf.wait_log("Server listening")) << iperf.log();
    const std::string run = A().exec("iperf3 -c " + kFarAddr + " -p 5201 -t 2 -J");
    EXPECT_NE(run.find("\"sum_received\""), std::string::npos) << run;
    EXPECT_EQ(run.find("\"error\""), std::string::npos) << run;
  }

  // UDP: numbered datagrams in lock-step to the echo in B.
  const auto script = dir_ / "udp_lockstep.py";
  write_file(script, fmt::format("import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.settimeout(5)\n"
                                 "for i in range(20):\n"
                                 "    m = b'tun-%d' % i\n"
                                 "    s.sendto(m, ('{0}', {1}))\n"
                                 "    d, a = s.recvfrom(2048)\n"
                                 "    assert d == m and a == ('{0}', {1}), (d, a)\n"
                                 "print('ok')\n",
                                 kFarAddr, kEchoPort));
  std::string udp;
  try {
    udp = A().exec("/usr/bin/python3 " + script.string());
  } catch (const std::exception& e) {
    udp = e.what();
  }
  EXPECT_EQ(udp, "ok\n") << trace() << peers_[0]->log() << peers_[1]->log();

  stop_core();
  EXPECT_EQ(links().find("tarnix"), std::string::npos) << links();
  EXPECT_EQ(routes().find("tarnix"), std::string::npos) << routes();

  // Nothing but the service's own connections to ss-server left A while the
  // adapter was up: no application packet, no DNS query.
  capture.reset();
  const std::string leaks =
      captured(pcap, fmt::format("ip && !(ip.addr == {} && (tcp.port == {} || udp.port == {}))",
                                 kAddrB, kSsUdpPort, kSsUdpPort));
  EXPECT_EQ(leaks, "") << leaks;

  // The machine's own routes again: straight to the origin.
  EXPECT_EQ(fetch(A(), dir_ / "after.bin", "", kFarOrigin + "/file.bin?c=tun-after"), net().file);
  EXPECT_EQ(net().origin_client_of("/file.bin?c=tun-after"), kAddrA);
}

// The same line on a tarwan leaf: the Shadowsocks TCP and UDP of the
// adapter's traffic go through a tunnel to the tarwan test gateway in B, and
// nothing but the tunnel's datagrams leaves A.
TEST_F(TunMode, CarriesTcpAndUdpThroughATarwanTunnel) {
  std::string why;
  std::uint16_t gateway_port = 0;
  const auto gateway = net().start_tarwan_gateway(dir_.path(), &gateway_port, &why);
  ASSERT_TRUE(gateway) << why;
  start_service();
  ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_json(kFakeDns)), 0) << trace();
  const std::string pcap = (dir_ / "uplink.pcap").string();
  auto capture = capture_uplink(pcap);
  if (HasFailure()) return;

  const std::string server = kAddrB + ":" + std::to_string(kSsUdpPort);
  const std::string settings =
      R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
      R"(","relay":)" + tarwan_relay_json(server, gateway_port, "aes") +
      R"(},"datagram":{"addr":")" + server + R"(","type":"udp"}})";
  ASSERT_EQ(start_tun(record_json(link_of(settings))), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();

  EXPECT_EQ(fetch(A(), dir_ / "addr.bin", "", kFarOrigin + "/file.bin?c=tun-tarwan"), net().file)
      << trace() << gateway->log();
  EXPECT_EQ(net().origin_client_of("/file.bin?c=tun-tarwan"), kFarAddr);
  const auto script = dir_ / "udp_once.py";
  write_file(script, fmt::format("import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.settimeout(5)\n"
                                 "for i in range(5):\n"
                                 "    m = b'tarwan-%d' % i\n"
                                 "    s.sendto(m, ('{0}', {1}))\n"
                                 "    d, a = s.recvfrom(2048)\n"
                                 "    assert d == m, (d, a)\n"
                                 "print('ok')\n",
                                 kFarAddr, kEchoPort));
  std::string udp;
  try {
    udp = A().exec("/usr/bin/python3 " + script.string());
  } catch (const std::exception& e) {
    udp = e.what();
  }
  EXPECT_EQ(udp, "ok\n") << trace() << gateway->log();
  stop_core();

  capture.reset();
  const std::string leaks =
      captured(pcap, fmt::format("ip && !(ip.addr == {} && udp.port == {})", kAddrB, gateway_port));
  EXPECT_EQ(leaks, "") << leaks;
}

// With the direct strategy the intercepted query is answered by the name
// server the service asks (B's dnsmasq), not with a fake address.
TEST_F(TunMode, InterceptedDnsFollowsTheDirectStrategy) {
  start_service();
  const std::string direct = R"({"strategy":"direct","direct_dns":")" + kAddrB + R"(:53"})";
  ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_json(direct)), 0) << trace();
  start_tun_core();
  const std::string answer = A().exec("dig +short +time=5 +tries=1 origin.test");
  EXPECT_EQ(answer, kAddrB + "\n") << trace();
  stop_core();
}

TEST_F(TunMode, StopEndsOpenConnectionsAndASecondStartWorks) {
  start_service();
  ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_json(kFakeDns)), 0) << trace();
  start_tun_core();
  // A slow download keeps its connection open while the core stops.
  PeerProcess slow({"ip", "netns", "exec", A().name(), "curl", "-sS", "--limit-rate", "100K", "-o",
                    "/dev/null", kFarOrigin + "/big.bin"},
                   dir_ / "slow.log");
  ASSERT_TRUE(slow.wait_until([&] { return net().origin_client_of("/big.bin").has_value(); }))
      << trace();
  stop_core();
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !slow.running();
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "the open connection outlived the core";
  EXPECT_EQ(links().find("tarnix"), std::string::npos) << links();

  start_tun_core();
  EXPECT_EQ(fetch(A(), dir_ / "again.bin", "", kFarOrigin + "/file.bin?c=tun-again"), net().file)
      << trace();
  EXPECT_EQ(net().origin_client_of("/file.bin?c=tun-again"), kFarAddr);
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
