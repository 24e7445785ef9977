// System mode from end to end, as the desktop side drives it over the pipe.
// The service runs in namespace A, whose only way out is a veth to namespace
// B (A's default route); B holds ss-server, the name server and an HTTP
// origin. Clients in A use the core's SOCKS and HTTP ports; the origin's log
// tells who connected to it: B's own address when ss-server carried the
// request, A's address had it gone direct.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "crypto/payload_cipher.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/loopback.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/service_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {
namespace {

using ffi::AppMsg;
using Clock = std::chrono::steady_clock;

// Addresses and ports live inside the test's own namespaces, so fixed values
// collide with nothing else on the machine.
const std::string kAddrA = "10.77.0.2";
const std::string kAddrB = "10.77.0.1";
const std::string kMacA = "00:16:3e:12:34:56";  // globally administered, no VM vendor's
constexpr int kSsPort = 8388;
constexpr int kOriginPort = 8080;
const std::string kSsPassword = "e2e-ss-password";
// 32 bytes, so the link key is AES-256.
const std::string kToken = "tok-0123456789abcdefghijklmnopqr";
constexpr std::int64_t kLineId = 4242;
constexpr std::int64_t kUid = 77;
constexpr std::int64_t kFlow = 200'000;
constexpr std::int64_t kPflow = 100'000;
constexpr std::size_t kFileSize = 300'000;

// The service's fixed ports in system mode.
constexpr int kSocksPort = 1086;
constexpr int kHttpPort = 1088;
constexpr int kDnsPort = 1053;

const std::string kOriginByName = "http://origin.test:" + std::to_string(kOriginPort);
const std::string kOriginByAddr = "http://" + kAddrB + ":" + std::to_string(kOriginPort);
const std::string kSocksProxy = "127.0.0.1:" + std::to_string(kSocksPort);
const std::string kHttpProxy = "http://127.0.0.1:" + std::to_string(kHttpPort);

std::string encrypt_env(std::string_view text) {
  return crypto::encrypt_payload(base::as_bytes(text), build::kPayloadKey);
}

// An environment whose reports could only ever go to a closed loopback port.
std::string env_json(const std::filesystem::path& rpath) {
  return R"({"host":"https://127.0.0.1:9","rpath":")" + rpath.string() + R"(","token":")" + kToken +
         R"(","user":{"uid":)" + std::to_string(kUid) + R"(,"pflow":)" + std::to_string(kPflow) +
         R"(,"flow":)" + std::to_string(kFlow) +
         R"(},"device":{"did":"d-e2e","host":"pc","version":"12","app_version":"1.0",)"
         R"("platform":"linux"}})";
}

// Every name server is B's dnsmasq; proxy mode 1 lets the rules decide, and
// they send the test's names and B's network through the proxy.
std::string config_json() {
  return R"({"log":{"level":"info","output":"file"},"dns":{"platform":{"secure":")" + kAddrB +
         R"(:53","bare":")" + kAddrB + R"(:53"}},"ctl":{"report_log":false,"proxy_mode":1}})";
}
constexpr std::string_view kRules =
    "[Rule]\nDOMAIN,direct.test,DIRECT\nDOMAIN-SUFFIX,test,PROXY\nIP-CIDR,10.77.0.0/24,PROXY\n";

std::string ss_settings() {
  return R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + kSsPassword +
         R"(","relay":{"type":"tcp","addr":")" + kAddrB + ":" + std::to_string(kSsPort) + R"("}}})";
}

// The settings text as the backend hands it out: encrypted under the token.
std::string link_of(std::string_view settings, std::string_view token = kToken) {
  const std::span<const std::uint8_t, 32> key(reinterpret_cast<const std::uint8_t*>(token.data()),
                                              32);
  return "enc://" + crypto::encrypt_payload(base::as_bytes(settings), key);
}

std::string record_json(const std::string& link) {
  return R"({"id":)" + std::to_string(kLineId) + R"(,"tag":"b-ss","settings":")" + link +
         R"(","type":"ss"})";
}

std::string describe(const AppMsg& msg) {
  if (const auto* e = std::get_if<ffi::Event>(&msg)) return "Event{" + e->line + "}";
  if (const auto* r = std::get_if<ffi::Result>(&msg))
    return "Result{" + std::to_string(r->kind) + "," + std::to_string(r->code) + "}";
  return "message #" + std::to_string(msg.index());
}

// Namespace B and its peers, made once for the suite. B's address sits on a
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
  static std::unique_ptr<Topology> create(std::string* why, bool* no_namespaces) {
    auto t = std::make_unique<Topology>();
    t->b = NetNamespace::create("e2eb", why);
    if (!t->b) {
      *no_namespaces = true;
      return nullptr;
    }
    try {
      t->b->exec("ip link add br0 type bridge && ip addr add " + kAddrB +
                 "/24 dev br0 && ip link set br0 up");
    } catch (const std::exception& e) {
      *why = std::string("bridge in B: ") + e.what();
      return nullptr;
    }

    const std::vector<std::string> in_b = {"ip", "netns", "exec", t->b->name()};
    try {
      t->dns = std::make_unique<Dnsmasq>(
          std::vector<std::string>{"--local=/test/", "--address=/origin.test/" + kAddrB}, 53,
          kAddrB, in_b);
    } catch (const std::exception& e) {
      *why = e.what();
      return nullptr;
    }

    auto argv = in_b;
    for (const std::string& arg :
         {std::string("ss-server"), std::string("-s"), kAddrB, std::string("-p"),
          std::to_string(kSsPort), std::string("-k"), kSsPassword, std::string("-m"),
          std::string("aes-128-gcm"), std::string("-d"), kAddrB, std::string("-v")})
      argv.push_back(arg);
    t->ss_server = std::make_unique<PeerProcess>(argv, t->dir / "ss-server.log");
    if (!t->ss_server->wait_log("tcp server listening at")) {
      *why = "ss-server did not start: " + t->ss_server->log();
      return nullptr;
    }

    const auto bytes = random_bytes(kFileSize);
    t->file.assign(bytes.begin(), bytes.end());
    std::filesystem::create_directories(t->dir / "www");
    write_file(t->dir / "www" / "file.bin", t->file, 0644);
    // Bound to every address: a server bound to one name looks itself up in
    // the host's resolver first.
    argv = in_b;
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), std::string("-u"), std::string("-m"),
          std::string("http.server"), std::to_string(kOriginPort), std::string("--bind"),
          std::string("0.0.0.0"), std::string("--directory"), (t->dir / "www").string()})
      argv.push_back(arg);
    t->origin = std::make_unique<PeerProcess>(argv, t->dir / "origin.log");
    if (!t->origin->wait_log("Serving HTTP on")) {
      *why = "origin did not start: " + t->origin->log();
      return nullptr;
    }
    return t;
  }

  // A new namespace A whose veth "wan0" (an ordinary unicast hardware
  // address) leads to B's bridge and carries A's default route.
  std::unique_ptr<NetNamespace> attach_client(std::string* why) const {
    static int count = 0;
    const std::string n = std::to_string(++count);
    auto a = NetNamespace::create("e2ea" + n, why);
    if (!a) return nullptr;
    try {
      // Made straight inside the namespaces: no name in the host's namespace.
      run_command("ip link add wan0 netns " + a->name() + " type veth peer name lan" + n +
                  " netns " + b->name() + " 2>&1");
      b->exec("ip link set lan" + n + " master br0 && ip link set lan" + n + " up");
      a->exec("ip link set wan0 address " + kMacA + " && ip addr add " + kAddrA +
              "/24 dev wan0 && ip link set wan0 up && ip route add default via " + kAddrB);
    } catch (const std::exception& e) {
      *why = std::string("veth from A to B: ") + e.what();
      return nullptr;
    }
    return a;
  }

  // The client address of the origin's log line for `path`, if it served it.
  std::optional<std::string> origin_client_of(const std::string& path) const {
    const std::string log = origin->log();
    const auto at = log.find("\"GET " + path + " HTTP/1.1\" 200");
    if (at == std::string::npos) return std::nullopt;
    const auto line = log.rfind('\n', at);
    const auto start = line == std::string::npos ? 0 : line + 1;
    return log.substr(start, log.find(' ', start) - start);
  }
};

// The numbers of an event line such as "Flow id:1,rx:2,tx:3|", by key;
// nothing when the line has another form.
using Fields = std::map<std::string, std::int64_t>;

std::optional<Fields> event_fields(std::string_view line, std::string_view head) {
  if (!line.starts_with(head) || !line.ends_with('|')) return std::nullopt;
  line.remove_prefix(head.size());
  if (!line.starts_with(' ')) return std::nullopt;
  std::string_view body = line.substr(1, line.size() - 2);
  Fields out;
  while (!body.empty()) {
    const auto comma = body.find(',');
    const std::string_view field = body.substr(0, comma);
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::int64_t value = 0;
    const auto digits = field.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    out[std::string(field.substr(0, colon))] = value;
  }
  return out;
}

// The messages of one pipe connection, kept in arrival order so that a wait
// for one message never loses another that came first.
class Inbox {
 public:
  explicit Inbox(PipeClient& client) : client_(client) {}

  // The first message not yet taken that satisfies `want`, reading more
  // until `limit` has passed.
  std::optional<AppMsg> take(const std::function<bool(const AppMsg&)>& want,
                             std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t next = 0;
    for (;;) {
      for (; next < pending_.size(); ++next) {
        if (!want(pending_[next])) continue;
        AppMsg got = std::move(pending_[next]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(next));
        return got;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto msg = client_.read(left);
      if (!msg) return std::nullopt;
      seen_ += describe(*msg) + "\n";
      pending_.push_back(std::move(*msg));
    }
  }

  std::optional<std::int32_t> result(std::uint8_t kind, std::chrono::milliseconds limit = 20s) {
    auto msg = take(
        [&](const AppMsg& m) {
          const auto* r = std::get_if<ffi::Result>(&m);
          return r != nullptr && r->kind == kind;
        },
        limit);
    if (!msg) return std::nullopt;
    return std::get<ffi::Result>(*msg).code;
  }

  // The next event line that starts with `prefix`.
  std::optional<std::string> event(const std::string& prefix,
                                   std::chrono::milliseconds limit = 20s) {
    auto msg = take(
        [&](const AppMsg& m) {
          const auto* e = std::get_if<ffi::Event>(&m);
          return e != nullptr && e->line.starts_with(prefix);
        },
        limit);
    if (!msg) return std::nullopt;
    return std::get<ffi::Event>(*msg).line;
  }

  // The numbers of the next event line of the form "<head> key:n,...|"
  // whose numbers satisfy `want`.
  std::optional<Fields> event_where(const std::string& head,
                                    const std::function<bool(const Fields&)>& want,
                                    std::chrono::milliseconds limit = 20s) {
    auto msg = take(
        [&](const AppMsg& m) {
          const auto* e = std::get_if<ffi::Event>(&m);
          if (e == nullptr) return false;
          const auto fields = event_fields(e->line, head);
          return fields && want(*fields);
        },
        limit);
    if (!msg) return std::nullopt;
    return event_fields(std::get<ffi::Event>(*msg).line, head);
  }

  // Everything read so far, for failure messages.
  const std::string& seen() const { return seen_; }

 private:
  PipeClient& client_;
  std::vector<AppMsg> pending_;
  std::string seen_;
};

// The local ports with a listening TCP socket or a bound UDP socket in the
// namespace, among the service's own.
std::vector<int> service_ports_in_use(const NetNamespace& ns) {
  const std::string out = ns.exec("ss -Hlntu");
  std::vector<int> used;
  for (int port : {kSocksPort, kHttpPort, kDnsPort}) {
    if (out.find(":" + std::to_string(port) + " ") != std::string::npos) used.push_back(port);
  }
  return used;
}

// curl inside `ns` with the given proxy options; the body it fetched. Throws
// when curl fails.
std::string fetch(const NetNamespace& ns, const std::filesystem::path& out,
                  const std::string& proxy_args, const std::string& url) {
  ns.exec("curl -sS --max-time 30 -o " + out.string() + " " + proxy_args + " \"" + url + "\"");
  return read_file(out);
}

class SystemMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { topology_ = Topology::create(&why_, &no_namespaces_); }
  static void TearDownTestSuite() { topology_.reset(); }

  void SetUp() override {
    if (!topology_ && no_namespaces_) GTEST_SKIP() << "no network namespaces: " << why_;
    // The namespaces work but a peer did not come up: that is a failure.
    ASSERT_TRUE(topology_) << why_;
    std::string why;
    a_ = topology_->attach_client(&why);
    ASSERT_TRUE(a_) << why;
    std::filesystem::create_directories(dir_ / "settings");  // no key overrides
    std::filesystem::create_directories(dir_ / "root" / "acl");
    write_file(dir_ / "root" / "acl" / "default.conf", kRules);
  }

  // A service in `ns` (A unless told), greeted over its pipe.
  void start_service(const NetNamespace* ns = nullptr) {
    service_ = std::make_unique<ServiceProcess>(dir_ / "svc", (ns ? *ns : A()).name());
    ASSERT_TRUE(service_->start({{"TARNIX_SETTINGS_DIR", (dir_ / "settings").string()}}))
        << service_->stderr_text();
    ASSERT_TRUE(client_.hello_within(service_->pipe_path())) << service_->stderr_text();
  }

  std::optional<std::int32_t> setup(const std::string& env, const std::string& config) {
    if (!client_.send(ffi::Setup{env, config})) return std::nullopt;
    return inbox_.result(ffi::kResultSetup);
  }
  std::optional<std::int32_t> setup() {
    return setup(encrypt_env(env_json(dir_ / "root")), config_json());
  }
  std::optional<std::int32_t> start_system(const std::string& record) {
    if (!client_.send(ffi::StartSystem{record})) return std::nullopt;
    return inbox_.result(ffi::kResultStart);
  }

  std::string trace() const {
    return "\n--- pipe:\n" + inbox_.seen() + "--- service log:\n" +
           (service_ ? service_->log_text() + "--- stderr:\n" + service_->stderr_text() : "");
  }

  const NetNamespace& A() const { return *a_; }
  static const Topology& net() { return *topology_; }

  // Waits (bounded) until none of the service's ports is in use in A.
  std::vector<int> ports_still_used_after_wait() const {
    std::vector<int> used;
    for (int i = 0; i < 100; ++i) {
      used = service_ports_in_use(A());
      if (used.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return used;
  }

  static inline std::unique_ptr<Topology> topology_;
  static inline std::string why_;
  static inline bool no_namespaces_ = false;

  std::unique_ptr<NetNamespace> a_;
  TempDir dir_{"tnx-e2e-case"};
  std::unique_ptr<ServiceProcess> service_;
  PipeClient client_;
  Inbox inbox_{client_};
};

TEST_F(SystemMode, TopologyReachesTheOriginDirectlyAndThroughShadowsocks) {
  // What the other tests rely on, checked with independent clients: A's
  // default route reaches the origin, and ss-server carries requests (ss-local
  // as its client) and asks B's name server.
  EXPECT_EQ(fetch(A(), dir_ / "direct.bin", "", kOriginByAddr + "/file.bin?c=direct"), net().file);
  EXPECT_EQ(net().origin_client_of("/file.bin?c=direct"), kAddrA);

  PeerProcess ss_local(
      {"ip", "netns", "exec", A().name(), "ss-local", "-s", kAddrB, "-p", std::to_string(kSsPort),
       "-b", "127.0.0.1", "-l", "21080", "-k", kSsPassword, "-m", "aes-128-gcm"},
      dir_ / "ss-local.log");
  ASSERT_TRUE(ss_local.wait_log("listening at")) << ss_local.log();
  EXPECT_EQ(fetch(A(), dir_ / "via-ss.bin", "--socks5-hostname 127.0.0.1:21080",
                  kOriginByName + "/file.bin?c=ss-local"),
            net().file);
  EXPECT_EQ(net().origin_client_of("/file.bin?c=ss-local"), kAddrB);

  // The service in A finds the veth by the default route and takes Setup.
  start_service();
  EXPECT_EQ(setup(), 0) << trace();
  EXPECT_EQ(service_->log_text().find("[setup] no physical interface yet"), std::string::npos)
      << trace();
}

TEST_F(SystemMode, ProxiesThroughShadowsocksReportsTrafficAndStops) {
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  ASSERT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  // Found as the default route's interface.
  EXPECT_TRUE(service_->wait_log("[start] use iface wan0 by route\n")) << trace();
  EXPECT_EQ(service_ports_in_use(A()), (std::vector<int>{kSocksPort, kHttpPort, kDnsPort}))
      << A().exec("ss -Hlntup");

  // The traffic tick runs at once: nothing used yet, the whole allowance left.
  const auto first_flow = inbox_.event_where("Flow", [](const Fields&) { return true; });
  ASSERT_TRUE(first_flow) << trace();
  EXPECT_EQ(*first_flow, (Fields{{"id", kLineId}, {"rx", 0}, {"tx", 0}})) << trace();
  const auto first_sync = inbox_.event_where("Sync", [](const Fields&) { return true; });
  ASSERT_TRUE(first_sync) << trace();
  EXPECT_EQ(*first_sync, (Fields{{"id", kUid}, {"flow", kFlow}, {"pflow", kPflow}})) << trace();

  // Every client form the core offers in system mode, each with a request of
  // its own so the origin's log can tell who carried it.
  const struct {
    const char* name;
    std::string proxy_args;
    std::string origin;
  } clients[] = {
      {"socks5h", "--socks5-hostname " + kSocksProxy, kOriginByName},
      {"socks5-ip", "--socks5 " + kSocksProxy, kOriginByAddr},
      {"http-forward", "-x " + kHttpProxy, kOriginByName},
      {"http-connect", "--proxytunnel -x " + kHttpProxy, kOriginByName},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/file.bin?c=") + c.name;
    std::string got;
    try {
      got = fetch(A(), dir_ / (std::string(c.name) + ".bin"), c.proxy_args, c.origin + path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << trace();
      continue;
    }
    EXPECT_EQ(got.size(), net().file.size());
    EXPECT_EQ(sha256_hex(base::as_bytes(got)), sha256_hex(base::as_bytes(net().file)));
    // B's own address: ss-server made the connection, not A.
    EXPECT_EQ(net().origin_client_of(path), kAddrB) << net().origin->log();
  }

  // A later tick (every 10 s) counts the four downloads: the run's byte
  // totals, and the allowance less the KiB used.
  constexpr auto kDownloaded = static_cast<std::int64_t>(4 * kFileSize);
  const auto flow = inbox_.event_where(
      "Flow", [](const Fields& f) { return f.contains("rx") && f.at("rx") >= kDownloaded; }, 30s);
  ASSERT_TRUE(flow) << trace();
  EXPECT_EQ(flow->at("id"), kLineId);
  EXPECT_GT(flow->at("tx"), 0);
  EXPECT_LT(flow->at("rx"), 2 * kDownloaded);  // a plausible total, not a double count
  const auto sync = inbox_.event_where(
      "Sync", [](const Fields& f) { return f.contains("flow") && f.at("flow") < kFlow; }, 30s);
  ASSERT_TRUE(sync) << trace();
  EXPECT_EQ(sync->at("id"), kUid);
  EXPECT_LE(sync->at("flow"), kFlow - kDownloaded / 1024);
  EXPECT_GT(sync->at("flow"), kFlow - 2 * kDownloaded / 1024);
  EXPECT_EQ(sync->at("pflow"), kPflow);

  ASSERT_TRUE(client_.send(ffi::Stop{}));
  ASSERT_TRUE(inbox_.event("Terminal|", 20s)) << trace();
  EXPECT_EQ(ports_still_used_after_wait(), std::vector<int>{}) << A().exec("ss -Hlntup");
}

TEST_F(SystemMode, StartAfterStopServesAgainOnTheSamePorts) {
  // Switching lines is Stop and Start in quick succession. Connections the
  // first run closed on its side linger in TIME_WAIT on its ports, which must
  // not keep the next run from listening there.
  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace() << "--- sockets in A:\n"
                                               << A().exec("ss -Htanu");
    for (const auto& [name, proxy_args] :
         {std::pair{"socks", "--socks5-hostname " + kSocksProxy}, {"http", "-x " + kHttpProxy}}) {
      const std::string path = "/file.bin?c=run" + std::to_string(run) + "-" + name;
      EXPECT_EQ(fetch(A(), dir_ / "got.bin", proxy_args, kOriginByName + path), net().file);
      EXPECT_EQ(net().origin_client_of(path), kAddrB);
    }
    ASSERT_TRUE(client_.send(ffi::Stop{}));
    ASSERT_TRUE(inbox_.event("Terminal|", 20s)) << trace();
    EXPECT_EQ(ports_still_used_after_wait(), std::vector<int>{}) << A().exec("ss -Hlntup");
  }
}

TEST_F(SystemMode, ResultCodesOverThePipe) {
  start_service();
  const std::string good_record = record_json(link_of(ss_settings()));

  // No Setup yet: no link key to decrypt the settings with.
  EXPECT_EQ(start_system(good_record), 100) << trace();
  EXPECT_TRUE(service_->wait_log("[start] transfer link failed, code:-3\n")) << trace();

  const std::string good_env = encrypt_env(env_json(dir_ / "root"));
  const struct {
    const char* name;
    std::string env;
    std::string config;
    std::int32_t code;
    const char* logged;
  } setups[] = {
      {"env not base64", "not base64!", config_json(), -1, "[setup] decrypt env failed, code:-1\n"},
      // The cipher's own failure code is 0, which must not read as success.
      {"env not decryptable", "AAAAAAAAAAAAAAAAAAAAAA==", config_json(), 1,
       "[setup] decrypt env failed, code:0\n"},
      {"env not JSON", encrypt_env("not json"), config_json(), 100,
       "[setup] parse env failed, err:"},
      {"config not JSON", good_env, "{", 3, "[setup] parse config failed, err:"},
      {"config without dns", good_env, R"({"log":{"level":"info","output":"file"}})", 3,
       "[setup] parse config failed, err:missing field `dns`"},
  };
  for (const auto& c : setups) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setup(c.env, c.config), c.code) << trace();
    EXPECT_TRUE(service_->wait_log(c.logged)) << trace();
  }

  ASSERT_EQ(setup(), 0) << trace();
  const struct {
    const char* name;
    std::string record;
    std::int32_t code;
    const char* logged;
  } starts[] = {
      {"settings under another key",
       record_json(link_of(ss_settings(), "another-token-0123456789abcdefgh")), 100,
       "[start] transfer link failed, code:-2\n"},
      {"settings not an outbound", record_json(link_of(R"({"stream":{"type":"nope"}})")), 4,
       "[start] core start failed, err:parse outbound setting err:invalid outbound settings json: "
       "unknown variant `nope`"},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_system(c.record), c.code) << trace();
    EXPECT_TRUE(service_->wait_log(c.logged)) << trace();
  }
  // None of them left a core running.
  EXPECT_EQ(service_ports_in_use(A()), std::vector<int>{});
}

TEST_F(SystemMode, TakenSocksPortEndsTheCoreWithTerminal) {
  // A listener in A on the core's SOCKS port, made before the core starts.
  base::UniqueFd taken = A().run([] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kSocksPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0)
      return base::UniqueFd();
    return fd;
  });
  ASSERT_TRUE(taken) << A().exec("ss -Htanup");

  start_service();
  ASSERT_EQ(setup(), 0) << trace();
  EXPECT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
  EXPECT_TRUE(inbox_.event("Terminal|", 30s)) << trace();
  taken = base::UniqueFd();
  EXPECT_EQ(ports_still_used_after_wait(), std::vector<int>{}) << A().exec("ss -Hlntup");
}

TEST_F(SystemMode, NoUsableInterfaceAnswers2001) {
  // A namespace with nothing but its loopback.
  std::string why;
  auto bare = NetNamespace::create("e2ec", &why);
  if (!bare) GTEST_SKIP() << why;
  start_service(bare.get());
  ASSERT_EQ(setup(), 0) << trace();
  EXPECT_TRUE(service_->wait_log("[setup] no physical interface yet, err:")) << trace();
  EXPECT_EQ(start_system(record_json(link_of(ss_settings()))), 2001) << trace();
  EXPECT_TRUE(service_->wait_log("[start] no physical interface, err:")) << trace();
  service_.reset();  // ends the process before its namespace goes
}

}  // namespace
}  // namespace tarnix::test
