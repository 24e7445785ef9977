// System mode from end to end, as the desktop side drives it over the pipe
// (the topology is described in system_mode_fixture.hpp).
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "system_mode_fixture.hpp"
#include "test_support/loopback.hpp"

namespace tarnix::test {
namespace {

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
  EXPECT_EQ(service_ports_in_use(A()), kServicePorts) << A().exec("ss -Hlntup");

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

  stop_core();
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
    expect_fetches_through_proxy("run" + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(stop_core());
  }
}

// Picking another line while connected is a Start with no Stop before it.
// Each line is an ss-server of its own in B; a fetch made after the other
// line's server was stopped can only have gone through the line in use.
class LineSwitch : public SystemMode {
 protected:
  static constexpr int kLinePorts[2] = {8391, 8392};

  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int line : {0, 1})
      ASSERT_NO_FATAL_FAILURE(start_line_server(line));
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
  }

  void start_line_server(int line) {
    std::string why;
    servers_[line] = net().start_ss_server_on(kLinePorts[line], &why);
    ASSERT_TRUE(servers_[line]) << why;
  }
  void stop_line_server(int line) { servers_[line].reset(); }

  std::optional<std::int32_t> start_line(int line) {
    return start_system(record_json(link_of(ss_settings(kLinePorts[line]))));
  }

  // The replaced core's Terminal and then the new core's Started, as the
  // last two of those events so far.
  void expect_replaced() {
    ASSERT_TRUE(inbox_.event("Terminal|", 20s)) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
    const std::string& seen = inbox_.seen();
    EXPECT_GT(seen.rfind("Event{Started|}"), seen.rfind("Event{Terminal|}")) << trace();
    EXPECT_EQ(service_ports_in_use(A()), kServicePorts) << A().exec("ss -Hlntup") << trace();
  }

  std::unique_ptr<PeerProcess> servers_[2];
};

TEST_F(LineSwitch, StartWithoutStopReplacesTheCoreAndBack) {
  ASSERT_EQ(start_line(0), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  expect_fetches_through_proxy("line0");

  ASSERT_EQ(start_line(1), 0) << trace();
  ASSERT_NO_FATAL_FAILURE(expect_replaced());
  stop_line_server(0);
  expect_fetches_through_proxy("line1");

  ASSERT_NO_FATAL_FAILURE(start_line_server(0));
  ASSERT_EQ(start_line(0), 0) << trace();
  ASSERT_NO_FATAL_FAILURE(expect_replaced());
  stop_line_server(1);
  expect_fetches_through_proxy("line0-again");

  stop_core();
  EXPECT_EQ(service_->log_text().find("previous core still running"), std::string::npos);
}

TEST_F(LineSwitch, TenQuickSwitchesEndWithOneCoreServing) {
  ASSERT_EQ(start_line(0), 0) << trace();
  ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  // Each Start is sent as soon as the one before it was answered.
  for (int i = 1; i <= 10; ++i)
    ASSERT_EQ(start_line(i % 2), 0) << "switch " << i << trace();

  // The last Start (line 0) ends with its core running and nothing after it.
  ASSERT_NO_FATAL_FAILURE(expect_replaced());
  // Nothing of the cores before it follows: no late Terminal, no Started.
  inbox_.clear();
  EXPECT_FALSE(inbox_.event("Terminal|", 1500ms)) << trace();
  EXPECT_FALSE(inbox_.event("Started|", 0ms)) << trace();
  stop_line_server(1);
  expect_fetches_through_proxy("after-ten");
  EXPECT_EQ(service_->log_text().find("previous core still running"), std::string::npos);

  stop_core();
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
