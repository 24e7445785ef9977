// System mode as the desktop side drives it over the pipe, with the service in
// a network namespace of its own (A) whose only way out is a veth to a second
// namespace (B, A's default route). B holds ss-server, the name server and an
// HTTP origin. Clients in A use the core's SOCKS and HTTP ports; the origin's
// log tells who connected to it: B's own address when ss-server carried the
// request, A's address had it gone direct.
//
// Shared by the end-to-end and the fault tests of system mode.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffi/app_msg.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/service_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {

using ffi::AppMsg;

// Addresses and ports live inside the test's own namespaces, so fixed values
// collide with nothing else on the machine.
inline const std::string kAddrA = "10.77.0.2";
inline const std::string kAddrB = "10.77.0.1";
inline const std::string kMacA = "00:16:3e:12:34:56";  // globally administered, no VM vendor's
inline constexpr int kSsPort = 8388;
inline constexpr int kOriginPort = 8080;
inline const std::string kSsPassword = "e2e-ss-password";
// 32 bytes, so the link key is AES-256.
inline const std::string kToken = "tok-0123456789abcdefghijklmnopqr";
inline constexpr std::int64_t kLineId = 4242;
inline constexpr std::int64_t kUid = 77;
inline constexpr std::int64_t kFlow = 200'000;
inline constexpr std::int64_t kPflow = 100'000;
inline constexpr std::size_t kFileSize = 300'000;
// /big.bin: long enough that a transfer through the proxy lasts seconds when
// the client reads slowly (zeros, a sparse file).
inline constexpr std::uintmax_t kBigFileSize = 256ull << 20;

// The service's fixed ports in system mode.
inline constexpr int kSocksPort = 1086;
inline constexpr int kHttpPort = 1088;
inline constexpr int kDnsPort = 1053;
// All of them, as service_ports_in_use lists them while a core runs.
inline const std::vector<int> kServicePorts = {kSocksPort, kHttpPort, kDnsPort};

inline const std::string kOriginByName = "http://origin.test:" + std::to_string(kOriginPort);
inline const std::string kOriginByAddr = "http://" + kAddrB + ":" + std::to_string(kOriginPort);
inline const std::string kSocksProxy = "127.0.0.1:" + std::to_string(kSocksPort);
inline const std::string kHttpProxy = "http://127.0.0.1:" + std::to_string(kHttpPort);

std::string encrypt_env(std::string_view text);

// An environment whose reports could only ever go to a closed loopback port.
std::string env_json(const std::filesystem::path& rpath);

// Every name server is B's dnsmasq; proxy mode 1 lets the rules decide, and
// they send the test's names and B's network through the proxy. `local_dns`,
// when given, is the local DNS server's record (a JSON object); otherwise it
// keeps its defaults.
std::string config_json(std::string_view local_dns = {});
inline constexpr std::string_view kRules =
    "[Rule]\nDOMAIN,direct.test,DIRECT\nDOMAIN-SUFFIX,test,PROXY\nIP-CIDR,10.77.0.0/24,PROXY\n";

// Shadowsocks (aes-128-gcm, the test's password) to B at `port`.
std::string ss_settings(int port = kSsPort);

// A tarwan leaf (a relay object) to `target` through the test gateway at
// B's address and `gateway_port`, with the packet cipher `cipher`.
std::string tarwan_relay_json(const std::string& target, std::uint16_t gateway_port,
                              const std::string& cipher);

// The settings text as the backend hands it out: encrypted under the token.
std::string link_of(std::string_view settings, std::string_view token = kToken);

std::string record_json(const std::string& link);

std::string describe(const AppMsg& msg);

// Namespace B and its peers, made once for a suite. B's address sits on a
// bridge, so that each test can plug a namespace A of its own into it: a
// fresh A has no connections left over from another test.
struct Topology {
  std::unique_ptr<NetNamespace> b;
  TempDir dir{"tnx-e2e"};
  std::string file;  // served as /file.bin
  std::unique_ptr<Dnsmasq> dns;
  std::unique_ptr<PeerProcess> ss_server, origin;

  // Null with the reason in `why` when something is missing; `no_namespaces`
  // tells that namespaces cannot be made here at all.
  static std::unique_ptr<Topology> create(std::string* why, bool* no_namespaces);

  // Starts ss-server in B on kSsPort (again, after it was killed) and waits
  // until it listens; false with its log in `why` otherwise.
  bool start_ss_server(std::string* why);

  // One more ss-server in B on `port`, listening when this returns; null with
  // its log in `why` otherwise. Ended (SIGTERM) when the result is dropped.
  std::unique_ptr<PeerProcess> start_ss_server_on(int port, std::string* why) const;

  // The tarwan test gateway (tests/peers) in B on B's address, its TUN device
  // "tw0" handing the tunnel's packets (tunnel address 10.79.0.2) to B's own
  // addresses, with the gateway's `extra` options; its port in `port`. Null
  // with its log in `why` when it did not start.
  std::unique_ptr<PeerProcess> start_tarwan_gateway(
      const std::filesystem::path& dir, std::uint16_t* port, std::string* why,
      const std::vector<std::string>& extra = {}) const;

  // Sends `sig` to the ss-server process in B and waits (bounded) for it to
  // end; ss_server is then gone.
  bool kill_ss_server(int sig);

  // The command prefix that runs a program in B.
  std::vector<std::string> in_b() const;

  // A new namespace A whose veth "wan0" (an ordinary unicast hardware
  // address) leads to B's bridge and carries A's default route.
  std::unique_ptr<NetNamespace> attach_client(std::string* why) const;

  // The client address of the origin's log line for `path`, if it served it.
  std::optional<std::string> origin_client_of(const std::string& path) const;
};

// The numbers of an event line such as "Flow id:1,rx:2,tx:3|", by key;
// nothing when the line has another form.
using Fields = std::map<std::string, std::int64_t>;
std::optional<Fields> event_fields(std::string_view line, std::string_view head);

// The messages of one pipe connection, kept in arrival order so that a wait
// for one message never loses another that came first.
class Inbox {
 public:
  explicit Inbox(PipeClient& client) : client_(client) {}

  // The first message not yet taken that satisfies `want`, reading more
  // until `limit` has passed.
  std::optional<AppMsg> take(const std::function<bool(const AppMsg&)>& want,
                             std::chrono::milliseconds limit);

  std::optional<std::int32_t> result(std::uint8_t kind, std::chrono::milliseconds limit = 20s);

  // The next event line that starts with `prefix`.
  std::optional<std::string> event(const std::string& prefix,
                                   std::chrono::milliseconds limit = 20s);

  // The numbers of the next event line of the form "<head> key:n,...|"
  // whose numbers satisfy `want`.
  std::optional<Fields> event_where(const std::string& head,
                                    const std::function<bool(const Fields&)>& want,
                                    std::chrono::milliseconds limit = 20s);

  // Forgets what was read and not taken, as a new connection starts afresh.
  void clear() { pending_.clear(); }

  // Everything read so far, for failure messages.
  const std::string& seen() const { return seen_; }

 private:
  PipeClient& client_;
  std::vector<AppMsg> pending_;
  std::string seen_;
};

// The local ports with a listening TCP socket or a bound UDP socket in the
// namespace, among the service's own.
std::vector<int> service_ports_in_use(const NetNamespace& ns);

// curl inside `ns` with the given proxy options; the body it fetched. Throws
// when curl fails.
std::string fetch(const NetNamespace& ns, const std::filesystem::path& out,
                  const std::string& proxy_args, const std::string& url);

// A download by curl inside `ns` whose body is held back after its first
// 1000 bytes until release(): its connection stays busy with a body that
// has not ended, for as long as the test needs (curl's --limit-rate does
// not hold a transfer back in the curl of Debian 12).
class HeldDownload {
 public:
  // `curl_args` are curl's options (the proxy, --request-target); the
  // command runs inside single quotes, so they use double quotes only.
  HeldDownload(const NetNamespace& ns, std::filesystem::path dir, const std::string& curl_args,
               const std::string& url);
  ~HeldDownload();
  HeldDownload(const HeldDownload&) = delete;
  HeldDownload& operator=(const HeldDownload&) = delete;

  // The first bytes have arrived (waits at most 10 s).
  bool started() const;
  // Lets the rest through and waits for the end: the body, or what went
  // wrong (curl's complaint) in `error`.
  std::string finish(std::string* error);

 private:
  std::filesystem::path dir_;
  std::string error_;
  std::thread thread_;
};

class SystemMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() { topology_.reset(); }

  void SetUp() override;

  // A service in `ns` (A unless told), greeted over its pipe.
  void start_service(const NetNamespace* ns = nullptr);

  std::optional<std::int32_t> setup(const std::string& env, const std::string& config);
  std::optional<std::int32_t> setup();
  std::optional<std::int32_t> start_system(const std::string& record);
  // Hello on the pipe answered with the service's HelloReply.
  bool hello(std::chrono::milliseconds limit = 10s);

  std::string trace() const;

  const NetNamespace& A() const { return *a_; }
  static const Topology& net() { return *topology_; }

  // Waits (bounded) until none of the service's ports is in use in A.
  std::vector<int> ports_still_used_after_wait() const;

  // dumpcap on A's uplink (wan0) writing `pcap`, once the file exists (a
  // test failure otherwise). Captures until dropped.
  std::unique_ptr<PeerProcess> capture_uplink(const std::string& pcap) const;
  // tshark's lines for the packets of `pcap` that match the display filter
  // `filter`: empty when there were none.
  std::string captured(const std::string& pcap, const std::string& filter) const;

  // Stop over the pipe: Terminal follows and every port is freed.
  void stop_core();

  // A fetch through the SOCKS port and one through the HTTP port, tagged
  // "<tag>-socks" and "<tag>-http"; the origin must have been reached by
  // ss-server (B's address), not by A.
  void expect_fetches_through_proxy(const std::string& tag);

  static inline std::unique_ptr<Topology> topology_;
  static inline std::string why_;
  static inline bool no_namespaces_ = false;

  std::unique_ptr<NetNamespace> a_;
  TempDir dir_{"tnx-e2e-case"};
  std::unique_ptr<ServiceProcess> service_;
  PipeClient client_;
  Inbox inbox_{client_};
};

}  // namespace tarnix::test
