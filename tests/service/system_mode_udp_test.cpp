// UDP in system mode from end to end: the SOCKS5 UDP relay of the mixed port
// and the local DNS server asking through the proxy, with the real service in
// namespace A and, in B, a UDP echo, ss-server -u (aes-128-gcm), danted
// (SOCKS5 with UDP ASSOCIATE), the Shadowsocks 2022 test server (on B's
// loopback, which is all it listens on, behind a UDP forwarder) and a second
// dnsmasq that only the proxy reaches.
//
// The SOCKS5 client is tests/peers/socks5_udp_client.py, run in A: numbered
// datagrams in lock-step, so that a lost, late or altered reply shows, and
// each reply's header names its source. The echo logs who reached it: A's
// address for a datagram that went direct, B's for one a proxy server sent.
//
// The end of an idle association (300 s) is left to the relay's unit tests:
// it cannot be waited for here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "system_mode_fixture.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::test {
namespace {

const std::string kPeers = std::string(TARNIX_SOURCE_DIR) + "/tests/peers/";

// Addresses on B's loopback, reached from A through its default route; the
// test's rules send one direct and reject the other.
const std::string kDirectAddr = "10.77.9.1";
const std::string kRejectAddr = "10.77.8.1";
constexpr int kEchoPort = 7007;
constexpr int kClosedPort = 7009;  // nothing listens: ICMP port unreachable

constexpr int kSsUdpPort = 8393;
constexpr int kDantedPort = 1080;
// The 2022 test server listens on B's loopback only; a UDP forwarder puts it
// on B's address.
constexpr int kSs2022Port = 8394;
constexpr int kSs2022LoopbackPort = 18394;
const std::string kSs2022Key = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes
constexpr int kFarDnsPort = 5353;

// Only the far name server knows these; the direct one (the fixture's
// dnsmasq) says NXDOMAIN to the first and has its own address for the second.
const std::string kFarOnlyName = "onlyfar.test";
const std::string kFarOnlyAddr = "10.53.7.7";
const std::string kFarOriginAddr = "10.53.7.8";

// The largest datagram each path carries. The service's UDP sockets set DF
// (path-MTU discovery "do"), and so does ss-server, so what either sends on
// the Ethernet link between A and B (MTU 1500) is at most 1,472 bytes of UDP
// payload, less what goes around the client's payload on that hop. (The
// other servers' answers, larger, are fragmented by B's kernel.)
constexpr std::size_t kLinkUdp = 1500 - 20 - 8;
constexpr std::size_t kLargestDirect = kLinkUdp;
// danted: RSV, FRAG, ATYP, IPv4 address, port.
constexpr std::size_t kLargestDanted = kLinkUdp - 10;
// aes-128-gcm: salt 16, address, tag 16; ss-server answers with the IPv4
// source, the service asks with the name "origin.test" (15).
constexpr std::size_t kLargestSs = kLinkUdp - (16 + 7 + 16);
constexpr std::size_t kLargestSsName = kLinkUdp - (16 + 15 + 16);
// 2022 client to server: separate header 16, type 1, timestamp 8, padding
// length 2 (no padding with data), "echo" 8, tag 16.
constexpr std::size_t kLargest2022 = kLinkUdp - (16 + 1 + 8 + 2 + 8 + 16);

std::string addr(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

std::string ss_udp_settings() {
  return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
         R"(","relay":{"type":"tcp","addr":")" + addr(kAddrB, kSsUdpPort) +
         R"("}},"datagram":{"addr":")" + addr(kAddrB, kSsUdpPort) + R"(","type":"udp"}})";
}

std::string danted_settings() {
  return R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":")" +
         addr(kAddrB, kDantedPort) + R"("}},"datagram":{"addr":")" + addr(kAddrB, kDantedPort) +
         R"(","type":"udp"}})";
}

// The same two servers, each through a tarwan tunnel to the test gateway in
// B (its port is known once it runs).
std::string ss_udp_tarwan_settings(std::uint16_t gateway_port) {
  return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
         R"(","relay":)" + tarwan_relay_json(addr(kAddrB, kSsUdpPort), gateway_port, "xor") +
         R"(},"datagram":{"addr":")" + addr(kAddrB, kSsUdpPort) + R"(","type":"udp"}})";
}

std::string danted_tarwan_settings(std::uint16_t gateway_port) {
  return R"({"stream":{"type":"socks5","relay":)" +
         tarwan_relay_json(addr(kAddrB, kDantedPort), gateway_port, "aes") +
         R"(},"datagram":{"addr":")" + addr(kAddrB, kDantedPort) + R"(","type":"udp"}})";
}

std::string ss2022_settings() {
  return R"({"stream":{"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":")" +
         kSs2022Key + R"(","relay":{"type":"tcp","addr":")" + addr(kAddrB, kSs2022Port) +
         R"("}},"datagram":{"addr":")" + addr(kAddrB, kSs2022Port) + R"(","type":"udp"}})";
}

// Every name server the service may use is in B: B's dnsmasq direct, the far
// one through the proxy.
std::string local_dns(const std::string& strategy) {
  return R"({"strategy":")" + strategy + R"(","direct_dns":")" + addr(kAddrB, 53) +
         R"(","proxy_dns":")" + addr(kAddrB, kFarDnsPort) + R"("})";
}

const std::string kRelayRules = fmt::format(
    "[Rule]\nIP-CIDR,{}/32,DIRECT\nIP-CIDR,{}/32,REJECT\nDOMAIN,echo,PROXY\n"
    "DOMAIN-SUFFIX,test,PROXY\nIP-CIDR,10.77.0.0/24,PROXY\n",
    kDirectAddr, kRejectAddr);
const std::string kDnsRules =
    "[Rule]\nDOMAIN,origin.test,DIRECT\nDOMAIN-SUFFIX,test,PROXY\nIP-CIDR,10.77.0.0/24,PROXY\n";

// What one target of a client run should come to.
struct Send {
  std::string target;
  std::vector<std::size_t> sizes;
  // Empty: every datagram lost; otherwise every reply came back intact with
  // this source in its header ("ipv4 A:P", "domain NAME:P").
  std::string source;
};

std::vector<std::size_t> sizes_up_to(std::size_t largest) {
  return {1, 1400, largest, 1400, 1};
}

// The client's report of `sends`, in its own form, datagrams numbered from 0.
std::string expected_report(const std::string& bound, const std::vector<Send>& sends) {
  std::vector<std::string> targets;
  int seq = 0;
  for (const auto& s : sends) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < s.sizes.size(); ++i)
      numbers.push_back(seq++);
    const bool answered = !s.source.empty();
    targets.push_back(fmt::format(
        R"({{"target":"{}","sent":{},"received":{},"lost":[{}],"late":[],"corrupt":[],"sources":[{}]}})",
        s.target, numbers.size(), answered ? numbers.size() : 0,
        answered ? "" : fmt::format("{}", fmt::join(numbers, ",")),
        answered ? "\"" + s.source + "\"" : ""));
  }
  return fmt::format(R"({{"bound":{},"targets":[{}]}})",
                     bound.empty() ? "null" : "\"" + bound + "\"", fmt::join(targets, ","));
}

// The peers in B, started once for the suite.
struct UdpPeers {
  std::unique_ptr<PeerProcess> echo, ss_udp, danted, ss2022, forward, tarwan;
  std::unique_ptr<Dnsmasq> far_dns;
  std::uint16_t tarwan_port = 0;
};

class UdpSystemMode : public SystemMode {
 protected:
  static void SetUpTestSuite() {
    SystemMode::SetUpTestSuite();
    if (!topology_) return;
    peers_ = new UdpPeers;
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

  static bool start_peers(UdpPeers& p) {
    const Topology& t = net();
    try {
      t.b->exec("ip addr add " + kDirectAddr + "/32 dev lo && ip addr add " + kRejectAddr +
                "/32 dev lo");
    } catch (const std::exception& e) {
      why_ = std::string("addresses in B: ") + e.what();
      return false;
    }
    auto in_b = [&](std::vector<std::string> argv) {
      auto out = t.in_b();
      out.insert(out.end(), argv.begin(), argv.end());
      return out;
    };
    p.echo = std::make_unique<PeerProcess>(
        in_b({"/usr/bin/python3", kPeers + "udp_echo.py", "--listen", addr(kAddrB, kEchoPort),
              "--listen", addr(kDirectAddr, kEchoPort), "--listen", addr(kRejectAddr, kEchoPort)}),
        t.dir / "udp-echo.log");
    if (!p.echo->wait_log("udp-echo ready")) return fail("udp echo: " + p.echo->log());
    if (!start_ss_udp(p)) return false;

    write_file(t.dir / "danted.conf",
               fmt::format("logoutput: stderr\ninternal: {0} port = {1}\nexternal: {0}\n"
                           "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                           "user.unprivileged: nobody\n"
                           "client pass {{\n  from: 10.77.0.0/24 to: 0.0.0.0/0\n}}\n"
                           "client pass {{\n  from: 10.79.0.0/24 to: 0.0.0.0/0\n}}\n"
                           "socks pass {{\n  from: 10.77.0.0/24 to: 10.77.0.0/24\n"
                           "  command: connect udpassociate bind bindreply udpreply\n"
                           "  log: connect error\n}}\n"
                           "socks pass {{\n  from: 10.79.0.0/24 to: 10.77.0.0/24\n"
                           "  command: connect udpassociate bind bindreply udpreply\n"
                           "  log: connect error\n}}\n"
                           "socks pass {{\n  from: 10.77.0.0/24 to: 10.79.0.0/24\n"
                           "  command: udpreply\n  log: connect error\n}}\n",
                           kAddrB, kDantedPort),
               0644);
    p.danted =
        std::make_unique<PeerProcess>(in_b({"danted", "-f", (t.dir / "danted.conf").string(), "-N",
                                            "1", "-p", (t.dir / "danted.pid").string()}),
                                      t.dir / "danted.log");
    if (!p.danted->wait_log("running")) return fail("danted: " + p.danted->log());
    // Tunnels come from 10.79.0.2, through the gateway's TUN device in B.
    std::string why;
    p.tarwan = t.start_tarwan_gateway(t.dir.path(), &p.tarwan_port, &why);
    if (!p.tarwan) return fail(why);

    p.ss2022 = std::make_unique<PeerProcess>(
        in_b({"/usr/bin/python3", kPeers + "ss2022_server.py", "--method",
              "2022-blake3-aes-128-gcm", "--key", kSs2022Key, "--listen",
              addr("127.0.0.1", kSs2022LoopbackPort)}),
        t.dir / "ss2022.log");
    if (!p.ss2022->wait_log("ss2022-server ready")) return fail("ss2022: " + p.ss2022->log());
    p.forward = std::make_unique<PeerProcess>(
        in_b({"/usr/bin/python3", kPeers + "udp_forward.py", "--listen", addr(kAddrB, kSs2022Port),
              "--to", addr("127.0.0.1", kSs2022LoopbackPort)}),
        t.dir / "udp-forward.log");
    if (!p.forward->wait_log("udp-forward ready")) return fail("forward: " + p.forward->log());

    try {
      p.far_dns = std::make_unique<Dnsmasq>(
          std::vector<std::string>{"--log-queries", "--local=/test/",
                                   "--host-record=" + kFarOnlyName + "," + kFarOnlyAddr,
                                   "--host-record=origin.test," + kFarOriginAddr},
          kFarDnsPort, kAddrB, t.in_b());
    } catch (const std::exception& e) {
      return fail(std::string("far dnsmasq: ") + e.what());
    }
    return true;
  }

  static bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  // ss-server with UDP in B (again, after it was stopped); it resolves names
  // with B's dnsmasq.
  static bool start_ss_udp(UdpPeers& p) {
    p.ss_udp.reset();
    static int starts = 0;
    auto argv = net().in_b();
    for (const std::string& arg :
         {std::string("ss-server"), std::string("-s"), kAddrB, std::string("-p"),
          std::to_string(kSsUdpPort), std::string("-k"), kSsPassword, std::string("-m"),
          std::string("aes-128-gcm"), std::string("-u"), std::string("--mtu"), std::string("65535"),
          std::string("-d"), kAddrB, std::string("-v")})
      argv.push_back(arg);
    p.ss_udp = std::make_unique<PeerProcess>(
        argv, net().dir / ("ss-udp-" + std::to_string(++starts) + ".log"));
    if (!p.ss_udp->wait_log("udp server listening"))
      return fail("ss-server -u: " + p.ss_udp->log());
    return true;
  }

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(peers_) << why_;
    if (!peers_->ss_udp || !peers_->ss_udp->running()) {
      ASSERT_TRUE(start_ss_udp(*peers_)) << why_;
    }
  }

  // The service with `rules`, set up for the local DNS server's `strategy`.
  void start_core(const std::string& rules, const std::string& strategy) {
    write_file(dir_ / "root" / "acl" / "default.conf", rules);
    start_service();
    setup_for(strategy);
  }
  void setup_for(const std::string& strategy) {
    ASSERT_EQ(setup(encrypt_env(env_json(dir_ / "root")), config_json(local_dns(strategy))), 0)
        << trace();
  }

  void start_line(const std::string& settings) {
    ASSERT_EQ(start_system(record_json(link_of(settings))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  // The client in A with `flags`, sending to each target its sizes; its
  // report, or the failure in a form that cannot match a report.
  std::string run_client(const std::string& flags, const std::vector<Send>& sends) const {
    std::string command =
        "/usr/bin/python3 " + kPeers + "socks5_udp_client.py --timeout 3 " + flags;
    for (const auto& s : sends)
      command += fmt::format(" --target {}={}", s.target, fmt::join(s.sizes, ","));
    try {
      std::string out = A().exec(command);
      while (!out.empty() && out.back() == '\n')
        out.pop_back();
      return out;
    } catch (const std::exception& e) {
      return std::string("client failed: ") + e.what();
    }
  }

  // The addresses the echo saw datagrams from on `listen` in log text `log`.
  static std::vector<std::string> echo_peers(const std::string& log, const std::string& listen) {
    std::vector<std::string> peers;
    const std::string head = listen + " from ";
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      if (at != 0 && log[at - 1] != '\n') continue;
      const auto start = at + head.size();
      const std::string peer = log.substr(start, log.find(':', start) - start);
      if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
    }
    return peers;
  }

  std::string echo_log_since(std::size_t mark) const { return peers_->echo->log().substr(mark); }

  std::string peer_logs() const {
    auto log_of = [](const std::unique_ptr<PeerProcess>& peer) {
      return peer ? peer->log() : std::string("(stopped)\n");
    };
    return trace() + "--- echo:\n" + log_of(peers_->echo) + "--- ss-server -u:\n" +
           log_of(peers_->ss_udp) + "--- danted:\n" + log_of(peers_->danted) + "--- ss2022:\n" +
           log_of(peers_->ss2022);
  }

  static inline UdpPeers* peers_ = nullptr;
};

const std::string kEchoB = addr(kAddrB, kEchoPort);
const std::string kEchoDirect = addr(kDirectAddr, kEchoPort);
const std::string kEchoRejected = addr(kRejectAddr, kEchoPort);

TEST_F(UdpSystemMode, RelayCarriesDatagramsByRuleThroughEachUdpOutbound) {
  ASSERT_NO_FATAL_FAILURE(start_core(kRelayRules, "direct"));
  const Send direct{kEchoDirect, sizes_up_to(kLargestDirect), "ipv4 " + kEchoDirect};
  const Send rejected{kEchoRejected, {1, 1400}, ""};
  // Each line with the client in another form: an association whose TCP
  // connection stays open, one whose connection closed before the first
  // datagram, and datagrams with no UDP ASSOCIATE at all. The proxied, the
  // direct and the rejected target share the client's one association.
  const struct {
    const char* name;
    std::string settings;
    std::string flags;
    std::string bound;
    std::vector<Send> proxied;
    bool echo_sees_b;  // the echo in B answered the proxied datagrams itself
  } lines[] = {
      {"ss-server -u",
       ss_udp_settings(),
       "",
       kSocksProxy,
       {{kEchoB, sizes_up_to(kLargestSs), "ipv4 " + kEchoB},
        {"origin.test:" + std::to_string(kEchoPort), sizes_up_to(kLargestSsName),
         "ipv4 " + kEchoB}},
       true},
      {"danted",
       danted_settings(),
       "--close-tcp",
       kSocksProxy,
       {{kEchoB, sizes_up_to(kLargestDanted), "ipv4 " + kEchoB}},
       true},
      // Through a tarwan tunnel: the Shadowsocks socket, and the SOCKS5
      // control connection with its socket, inside the tunnel.
      {"ss-server -u through a tarwan tunnel",
       ss_udp_tarwan_settings(peers_->tarwan_port),
       "",
       kSocksProxy,
       {{kEchoB, sizes_up_to(kLargestSs), "ipv4 " + kEchoB}},
       true},
      {"danted through a tarwan tunnel",
       danted_tarwan_settings(peers_->tarwan_port),
       "",
       kSocksProxy,
       {{kEchoB, sizes_up_to(kLargestDanted), "ipv4 " + kEchoB}},
       true},
      // The 2022 server answers the name "echo" itself and names it as the
      // source.
      {"shadowsocks 2022",
       ss2022_settings(),
       "--no-associate",
       "",
       {{"echo:7", sizes_up_to(kLargest2022), "domain echo:7"}},
       false},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    ASSERT_NO_FATAL_FAILURE(start_line(line.settings));
    std::vector<Send> sends = line.proxied;
    sends.push_back(direct);
    sends.push_back(rejected);
    const std::size_t mark = peers_->echo->log().size();
    EXPECT_EQ(run_client(line.flags, sends), expected_report(line.bound, sends)) << peer_logs();
    const std::string seen = echo_log_since(mark);
    EXPECT_EQ(echo_peers(seen, kEchoB),
              line.echo_sees_b ? std::vector<std::string>{kAddrB} : std::vector<std::string>{})
        << seen;
    EXPECT_EQ(echo_peers(seen, kEchoDirect), std::vector<std::string>{kAddrA}) << seen;
    EXPECT_EQ(echo_peers(seen, kEchoRejected), std::vector<std::string>{}) << seen;
    ASSERT_NO_FATAL_FAILURE(stop_core());
  }
}

TEST_F(UdpSystemMode, LocalDnsAsksTheFarServerThroughTheProxy) {
  // The direct name server does not know the far server's name.
  EXPECT_EQ(A().exec("dig @" + kAddrB + " +short +time=5 +tries=1 " + kFarOnlyName + " A"), "");
  const struct {
    const char* strategy;
    std::string settings;
    std::string name;
    std::string answer;
  } cases[] = {
      // Every name through the proxy, even one the rules send direct.
      {"proxy", ss_udp_settings(), kFarOnlyName, kFarOnlyAddr},
      {"proxy", ss_udp_settings(), "origin.test", kFarOriginAddr},
      {"proxy", ss_udp_tarwan_settings(peers_->tarwan_port), kFarOnlyName, kFarOnlyAddr},
      // A Proxy domain rule through the proxy, a Direct one to B's dnsmasq.
      {"auto", danted_settings(), kFarOnlyName, kFarOnlyAddr},
      {"auto", danted_settings(), "origin.test", kAddrB},
  };
  write_file(dir_ / "root" / "acl" / "default.conf", kDnsRules);
  ASSERT_NO_FATAL_FAILURE(start_service());
  std::string running;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " " + c.name);
    if (running != c.strategy + c.settings) {
      if (!running.empty()) {
        ASSERT_NO_FATAL_FAILURE(stop_core());
      }
      ASSERT_NO_FATAL_FAILURE(setup_for(c.strategy));
      ASSERT_NO_FATAL_FAILURE(start_line(c.settings));
      running = c.strategy + c.settings;
    }
    const std::string answer = A().exec("dig @127.0.0.1 -p " + std::to_string(kDnsPort) +
                                        " +short +time=5 +tries=1 " + c.name + " A");
    EXPECT_EQ(answer, c.answer + "\n") << peer_logs() << "--- far dnsmasq:\n"
                                       << peers_->far_dns->log();
  }
  // The far server was asked by the proxy servers in B, never by A.
  const std::string far = peers_->far_dns->log();
  EXPECT_NE(far.find("query[A] " + kFarOnlyName + " from " + kAddrB), std::string::npos) << far;
  EXPECT_EQ(far.find(" from " + kAddrA), std::string::npos) << far;
  stop_core();
}

TEST_F(UdpSystemMode, OneAssociationOutlivesUnreachablePortsAndAServerThatWasGone) {
  ASSERT_NO_FATAL_FAILURE(start_core(kRelayRules, "direct"));
  ASSERT_NO_FATAL_FAILURE(start_line(ss_udp_settings()));
  // Every run from the same client address: one association throughout.
  const std::string flags = "--no-associate --bind 127.0.0.1:24001";
  const Send proxied{kEchoB, {1, 1400}, "ipv4 " + kEchoB};
  const Send direct{kEchoDirect, {1, 1400}, "ipv4 " + kEchoDirect};
  const Send lost{kEchoB, {1, 1400}, ""};
  enum class Before { Nothing, StopServer, StartServer };
  const struct {
    const char* name;
    Before before;
    std::vector<Send> sends;
  } steps[] = {
      {"both paths", Before::Nothing, {proxied, direct}},
      // The direct socket and ss-server meet ICMP port unreachable; the
      // association goes on serving the echo.
      {"closed ports",
       Before::Nothing,
       {{addr(kDirectAddr, kClosedPort), {1}, ""},
        direct,
        {addr(kAddrB, kClosedPort), {1}, ""},
        proxied}},
      // Datagrams to the proxy are lost; direct ones still go.
      {"ss-server gone", Before::StopServer, {lost, direct, lost}},
      {"ss-server back", Before::StartServer, {proxied, direct}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before == Before::StopServer) peers_->ss_udp.reset();
    if (step.before == Before::StartServer) {
      ASSERT_TRUE(start_ss_udp(*peers_)) << why_;
    }
    EXPECT_EQ(run_client(flags, step.sends), expected_report("", step.sends)) << peer_logs();
  }
  // The service stayed up all along.
  EXPECT_TRUE(hello()) << trace();
  EXPECT_EQ(service_ports_in_use(A()), kServicePorts) << A().exec("ss -Hlntup");
  stop_core();
}

}  // namespace
}  // namespace tarnix::test
