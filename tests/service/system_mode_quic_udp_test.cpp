// SOCKS5 datagrams over QUIC from end to end: a socks5 line over a tls relay
// whose UDP travels as QUIC datagrams to the test server of tests/peers in B
// (ngtcp2 with GnuTLS, its certificate from a test CA that the service trusts
// through its settings directory). In system mode the mixed port's SOCKS5
// UDP relay (tests/peers/socks5_udp_client.py in A, to a UDP echo in B) and
// the local DNS server's "proxy" strategy (a dnsmasq in B that only the proxy
// reaches) go through it; in TUN mode, an application's UDP with no proxy
// setting. A second line reaches the same server through a UDP forwarder that
// drops every fifth datagram each way: the client's run must end, and the
// service must go on serving. The same line on a tarwan leaf carries its QUIC
// through the tunnel to the tarwan test gateway in B.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "system_mode_fixture.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/test_pki.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::test {
namespace {

const std::string kPeers = std::string(TARNIX_SOURCE_DIR) + "/tests/peers/";
const std::string kRelayName = "relay.test";
constexpr int kQuicPort = 8445;
constexpr int kLossyPort = 8446;
constexpr int kEchoPort = 7007;
constexpr int kFarDnsPort = 5353;
const std::string kFarOnlyName = "onlyfar.test";
const std::string kFarOnlyAddr = "10.53.7.7";
// On B's loopback, so that A reaches it through its default route (and in TUN
// mode through the adapter's capture routes).
const std::string kFarAddr = "10.77.6.1";
// The server takes DATAGRAM frames of at most 1100 bytes: 1091 bytes of
// datagram (the frame's type and longest length aside), 1081 of payload
// behind an IPv4 SOCKS5 header.
constexpr std::size_t kLargest = 1081;

std::string addr(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// A socks5 line over a tls relay to B at `port` on the leaf `inner` (plain
// TCP unless told), datagrams to the same place.
std::string quic_settings(int port, const std::string& inner = {}) {
  const std::string leaf =
      inner.empty() ? R"({"type":"tcp","addr":")" + addr(kAddrB, port) + R"("})" : inner;
  return R"({"stream":{"type":"socks5","relay":{"type":"tls","sni":")" + kRelayName +
         R"(","alpn":[],"use_client_cert":false,"inner":)" + leaf + R"(}},"datagram":{"addr":")" +
         addr(kAddrB, port) + R"(","type":"udp"}})";
}

std::string local_dns() {
  return R"({"strategy":"proxy","direct_dns":")" + addr(kAddrB, 53) + R"(","proxy_dns":")" +
         addr(kAddrB, kFarDnsPort) + R"("})";
}

const std::string kRules =
    "[Rule]\nDOMAIN-SUFFIX,test,PROXY\nIP-CIDR,10.77.0.0/24,PROXY\nIP-CIDR,10.77.6.0/24,PROXY\n";

struct QuicPeers {
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<PeerProcess> echo, quic, lossy;
  std::unique_ptr<Dnsmasq> far_dns;
};

class QuicUdpEndToEnd : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    if (!topology_) return;
    peers_ = new QuicPeers;
    if (!start_peers(*peers_)) {
      delete peers_;
      peers_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    SystemMode::TearDownTestSuite();
  }

  static bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  // The QUIC server in B (again, after it was stopped).
  static bool start_quic_server(QuicPeers& p) {
    static int starts = 0;
    p.quic.reset();
    auto argv = net().in_b();
    for (const std::string& arg :
         {std::string(TARNIX_SOCKS5_QUIC_SERVER), std::string("--listen"), addr(kAddrB, kQuicPort),
          std::string("--cert"), p.pki->path("server.pem"), std::string("--key"),
          p.pki->path("server.key"), std::string("--datagram-max"), std::string("1100")})
      argv.push_back(arg);
    p.quic = std::make_unique<PeerProcess>(
        argv, net().dir / ("socks5-quic-" + std::to_string(++starts) + ".log"));
    if (!p.quic->wait_log("listening")) return fail("quic server: " + p.quic->log());
    return true;
  }

  static bool start_peers(QuicPeers& p) {
    const Topology& t = net();
    auto in_b = [&](std::vector<std::string> argv) {
      auto out = t.in_b();
      out.insert(out.end(), argv.begin(), argv.end());
      return out;
    };
    try {
      t.b->exec("ip addr add " + kFarAddr + "/32 dev lo");
    } catch (const std::exception& e) {
      return fail(std::string("address in B: ") + e.what());
    }
    p.pki = std::make_unique<TestPki>("Quic-CA");
    p.pki->issue_server("server", kRelayName);
    p.echo = std::make_unique<PeerProcess>(
        in_b({"/usr/bin/python3", kPeers + "udp_echo.py", "--listen", addr(kAddrB, kEchoPort),
              "--listen", addr(kFarAddr, kEchoPort)}),
        t.dir / "quic-udp-echo.log");
    if (!p.echo->wait_log("udp-echo ready")) return fail("udp echo: " + p.echo->log());
    if (!start_quic_server(p)) return false;
    p.lossy = std::make_unique<PeerProcess>(
        in_b({"/usr/bin/python3", kPeers + "udp_forward.py", "--listen", addr(kAddrB, kLossyPort),
              "--to", addr(kAddrB, kQuicPort), "--drop-every", "5"}),
        t.dir / "lossy-forward.log");
    if (!p.lossy->wait_log("udp-forward ready")) return fail("forward: " + p.lossy->log());
    try {
      p.far_dns = std::make_unique<Dnsmasq>(
          std::vector<std::string>{"--log-queries", "--local=/test/",
                                   "--host-record=" + kFarOnlyName + "," + kFarOnlyAddr},
          kFarDnsPort, kAddrB, t.in_b());
    } catch (const std::exception& e) {
      return fail(std::string("far dnsmasq: ") + e.what());
    }
    return true;
  }

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(peers_) << why_;
  }

  // The service with the line, in system mode or in TUN mode.
  void start_line(const std::string& settings, bool tun = false) {
    write_file(dir_ / "settings" / "relay_roots",
               stored_settings_form(peers_->pki->pem("ca.pem"), build::kIdentityScrambleByte));
    write_file(dir_ / "root" / "acl" / "default.conf", kRules);
    start_service();
    ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_json(local_dns())), 0) << trace();
    const std::string record = record_json(link_of(settings));
    if (tun) {
      ASSERT_TRUE(client_.send(ffi::StartTun{record})) << trace();
      ASSERT_EQ(inbox_.result(ffi::kResultStart), 0) << trace();
    } else {
      ASSERT_EQ(start_system(record), 0) << trace();
    }
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  // socks5_udp_client.py in A sending `sizes` to the echo; its report.
  std::string run_client(const std::vector<std::size_t>& sizes, int timeout = 3) const {
    const std::string command =
        fmt::format("/usr/bin/python3 {}socks5_udp_client.py --timeout {} --target {}={}", kPeers,
                    timeout, addr(kAddrB, kEchoPort), fmt::join(sizes, ","));
    try {
      std::string out = A().exec(command);
      while (!out.empty() && out.back() == '\n')
        out.pop_back();
      return out;
    } catch (const std::exception& e) {
      return std::string("client failed: ") + e.what();
    }
  }

  std::string peer_logs() const {
    return trace() + "--- quic server:\n" + peers_->quic->log() + "--- echo:\n" +
           peers_->echo->log();
  }

  static inline QuicPeers* peers_ = nullptr;
};

TEST_F(QuicUdpEndToEnd, RelayAndProxyDnsTravelAsQuicDatagrams) {
  ASSERT_NO_FATAL_FAILURE(start_line(quic_settings(kQuicPort)));
  const std::vector<std::size_t> sizes = {1, 1000, kLargest, 1000, 1};
  const std::string echo = addr(kAddrB, kEchoPort);
  EXPECT_EQ(run_client(sizes),
            fmt::format(R"({{"bound":"{}","targets":[{{"target":"{}","sent":5,"received":5,)"
                        R"("lost":[],"late":[],"corrupt":[],"sources":["ipv4 {}"]}}]}})",
                        kSocksProxy, echo, echo))
      << peer_logs();
  // The echo heard only the QUIC server (B's own address), never A.
  EXPECT_EQ(peers_->echo->log().find(" from " + kAddrA), std::string::npos) << peers_->echo->log();

  const std::string answer = A().exec("dig @127.0.0.1 -p " + std::to_string(kDnsPort) +
                                      " +short +time=5 +tries=1 " + kFarOnlyName + " A");
  EXPECT_EQ(answer, kFarOnlyAddr + "\n") << peer_logs() << peers_->far_dns->log();
  const std::string far = peers_->far_dns->log();
  EXPECT_NE(far.find("query[A] " + kFarOnlyName + " from " + kAddrB), std::string::npos) << far;
  EXPECT_EQ(far.find(" from " + kAddrA), std::string::npos) << far;
  // The service never opened a QUIC stream.
  EXPECT_EQ(peers_->quic->log().find("client opened stream"), std::string::npos)
      << peers_->quic->log();
  stop_core();
}

TEST_F(QuicUdpEndToEnd, TunModeUdpTravelsAsQuicDatagrams) {
  ASSERT_NO_FATAL_FAILURE(start_line(quic_settings(kQuicPort), true));
  // Numbered datagrams in lock-step, with no proxy setting: the adapter
  // takes them, the QUIC path carries them.
  const auto script = dir_ / "udp_lockstep.py";
  write_file(script,
             fmt::format("import socket\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "s.settimeout(5)\n"
                         "for i, n in enumerate([1, 1000, {2}, 1000, 1]):\n"
                         "    m = bytes([i]) + bytes((i * 7 + k) % 256 for k in range(1, n))\n"
                         "    s.sendto(m, ('{0}', {1}))\n"
                         "    d, a = s.recvfrom(4096)\n"
                         "    assert d == m and a == ('{0}', {1}), (len(d), a)\n"
                         "print('ok')\n",
                         kFarAddr, kEchoPort, kLargest));
  std::string udp;
  try {
    udp = A().exec("/usr/bin/python3 " + script.string());
  } catch (const std::exception& e) {
    udp = e.what();
  }
  EXPECT_EQ(udp, "ok\n") << peer_logs();
  EXPECT_EQ(peers_->echo->log().find(" from " + kAddrA), std::string::npos) << peers_->echo->log();
  stop_core();
}

TEST_F(QuicUdpEndToEnd, ARestartedServerCostsAtMostTheDatagramInFlight) {
  ASSERT_NO_FATAL_FAILURE(start_line(quic_settings(kQuicPort)));
  const std::string whole = R"("sent":3,"received":3,"lost":[])";
  EXPECT_NE(run_client({100, 100, 100}).find(whole), std::string::npos) << peer_logs();
  // The new process answers the old connection with a Stateless Reset: the
  // path fails, and the next datagram opens a new one.
  ASSERT_TRUE(start_quic_server(*peers_)) << why_;
  const std::string report = run_client({100, 100, 100, 100});
  EXPECT_TRUE(report.find(R"("sent":4,"received":4,)") != std::string::npos ||
              report.find(R"("sent":4,"received":3,"lost":[0])") != std::string::npos)
      << report << peer_logs();
  EXPECT_TRUE(hello()) << trace();
  stop_core();
}

TEST_F(QuicUdpEndToEnd, ADatagramTooLargeForTheConnectionCostsOnlyItself) {
  ASSERT_NO_FATAL_FAILURE(start_line(quic_settings(kQuicPort)));
  const int opened = count_of(peers_->quic->log(), " accepted");
  // One byte more than the connection takes is refused before sending; the
  // datagrams on either side of it travel on the same connection.
  const std::string report = run_client({100, kLargest + 1, 100});
  EXPECT_NE(report.find(R"("sent":3,"received":2,"lost":[1])"), std::string::npos)
      << report << peer_logs();
  EXPECT_EQ(count_of(peers_->quic->log(), " accepted"), opened + 1) << peer_logs();
  stop_core();
}

// The same line on a tarwan leaf: the QUIC packets travel through the
// tunnel to the tarwan test gateway in B, whose TUN device hands them to the
// server, and nothing but the tunnel's datagrams leaves A. Then what a user
// meets when the gateway ends the session and refuses the new login: the
// tunnel closes, the datagrams go unanswered (never around the tunnel), and
// the service goes on.
TEST_F(QuicUdpEndToEnd, ThroughATarwanTunnelAndWhenItGoesDown) {
  std::string why;
  std::uint16_t gateway_port = 0;
  const auto control = dir_ / "gateway.control";
  const auto gateway = net().start_tarwan_gateway(dir_.path(), &gateway_port, &why,
                                                  {"--control-file", control.string()});
  ASSERT_TRUE(gateway) << why;
  // One settings change, taken when the gateway logs it.
  auto set_gateway = [&](const std::string& json) {
    const int before = count_of(gateway->log(), "control: ");
    write_file(dir_ / "control.tmp", json + "\n");
    std::filesystem::rename(dir_ / "control.tmp", control);
    return gateway->wait_until([&] { return count_of(gateway->log(), "control: ") > before; });
  };
  const std::string pcap = (dir_ / "uplink.pcap").string();
  auto capture = capture_uplink(pcap);
  if (HasFailure()) return;
  const std::string settings =
      quic_settings(kQuicPort, tarwan_relay_json(addr(kAddrB, kQuicPort), gateway_port, "aes"));
  ASSERT_NO_FATAL_FAILURE(start_line(settings));
  const int opened = count_of(peers_->quic->log(), " accepted");

  const std::string echo = addr(kAddrB, kEchoPort);
  EXPECT_EQ(run_client({1, 1000, kLargest, 1000, 1}),
            fmt::format(R"({{"bound":"{}","targets":[{{"target":"{}","sent":5,"received":5,)"
                        R"("lost":[],"late":[],"corrupt":[],"sources":["ipv4 {}"]}}]}})",
                        kSocksProxy, echo, echo))
      << peer_logs() << gateway->log();
  const std::string answer = A().exec("dig @127.0.0.1 -p " + std::to_string(kDnsPort) +
                                      " +short +time=5 +tries=1 " + kFarOnlyName + " A");
  EXPECT_EQ(answer, kFarOnlyAddr + "\n") << peer_logs() << gateway->log();
  // The mixed port's relay and the DNS upstream share the tunnel.
  EXPECT_EQ(count_of(gateway->log(), "openack"), 1) << gateway->log();
  EXPECT_GE(count_of(peers_->quic->log(), " accepted"), opened + 1) << peer_logs();

  EXPECT_TRUE(set_gateway(R"({"reject": "E_PASS invalid password"})")) << gateway->log();
  EXPECT_TRUE(set_gateway(R"({"action": "close", "size": 24})")) << gateway->log();
  EXPECT_TRUE(gateway->wait_log("reject sent")) << gateway->log();
  EXPECT_NE(run_client({100, 100}, 2).find(R"("sent":2,"received":0,"lost":[0,1])"),
            std::string::npos)
      << peer_logs() << gateway->log();
  EXPECT_TRUE(hello()) << trace();
  stop_core();

  capture.reset();
  // The server's largest packets come back in gateway datagrams that B
  // fragments: the last fragment carries the reassembled datagram and its
  // ports. B's own multicast reports are no traffic of A's.
  const std::string leaks = captured(
      pcap, fmt::format("ip && !igmp && !(ip.addr == {} && (udp.port == {} || ip.flags.mf == 1))",
                        kAddrB, gateway_port));
  EXPECT_EQ(leaks, "") << leaks;
}

TEST_F(QuicUdpEndToEnd, LossOnTheWayEndsInLostDatagramsNotAHang) {
  ASSERT_NO_FATAL_FAILURE(start_line(quic_settings(kLossyPort)));
  // Thirty datagrams in lock-step, each waited for at most 1 s: the run
  // ends, and most answers come through.
  const std::string report = run_client(std::vector<std::size_t>(30, 100), 1);
  EXPECT_NE(report.find(R"("sent":30)"), std::string::npos) << report << peer_logs();
  EXPECT_EQ(report.find(R"("received":0,)"), std::string::npos) << report << peer_logs();
  EXPECT_TRUE(hello()) << trace();
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
