// Reuse of upstream HTTP/1 connections end to end: the service in system
// mode, curl in its namespace on the HTTP port (and the mixed port), and the
// recording origin (tests/peers/http_origin.py) in B behind ss-server. The
// origin numbers its connections, so each case counts on the origin's side
// which requests shared one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "system_mode_fixture.hpp"

namespace tarnix::test {
namespace {

using nlohmann::json;

constexpr int kKeepingPort = 8090;      // keeps idle connections open
constexpr int kIdleClosingPort = 8091;  // closes a connection idle for 1 s
constexpr std::size_t kReuseBigBody = 32u << 20;

class UpstreamReuse : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_origin(kKeepingPort, {}, keeping_);
    start_origin(kIdleClosingPort, {"--idle-timeout", "1"}, idle_closing_);
    if (HasFatalFailure()) return;
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
    ASSERT_EQ(start_system(record_json(link_of(ss_settings()))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  void start_origin(int port, const std::vector<std::string>& extra,
                    std::unique_ptr<PeerProcess>& out) {
    auto argv = net().in_b();
    for (const std::string& arg : {std::string("/usr/bin/python3"), std::string("-u"),
                                   std::string(TARNIX_HTTP_ORIGIN_SCRIPT), std::to_string(port),
                                   log_of(port).string(), std::string("--bind"), kAddrB})
      argv.push_back(arg);
    argv.insert(argv.end(), extra.begin(), extra.end());
    out = std::make_unique<PeerProcess>(argv, dir_ / ("origin-" + std::to_string(port) + ".out"));
    ASSERT_TRUE(out->wait_log("origin ready")) << out->log();
  }

  std::filesystem::path log_of(int port) const {
    return dir_ / ("origin-" + std::to_string(port) + ".jsonl");
  }

  static std::string url(int port, const std::string& path) {
    return "http://" + kAddrB + ":" + std::to_string(port) + path;
  }

  // The status codes that curl in A got, one per request, from a shell
  // script that runs curl once per line of output.
  std::vector<std::string> statuses(const std::string& script) const {
    std::vector<std::string> out;
    std::istringstream lines(A().exec(script));
    for (std::string line; std::getline(lines, line);)
      out.push_back(line);
    return out;
  }

  // Commands run inside single quotes (NetNamespace::exec): double quotes
  // only.
  static std::string curl(int proxy_port, const std::string& args, const std::string& url) {
    return "curl -s -o /dev/null -w \"%{http_code}\\n\" --max-time 20 -x http://127.0.0.1:" +
           std::to_string(proxy_port) + " " + args + " \"" + url + "\" || true";
  }

  // The origin's connection numbers of the requests whose target starts
  // with `prefix`, and how many such requests it received.
  struct Seen {
    std::set<int> connections;
    std::size_t requests = 0;
    std::size_t asked_to_close = 0;  // with "Connection: close"
  };
  Seen seen(int port, const std::string& prefix) const {
    Seen out;
    if (!std::filesystem::exists(log_of(port))) return out;
    std::istringstream lines(read_file(log_of(port)));
    for (std::string line; std::getline(lines, line);) {
      const auto request = json::parse(line);
      if (!request["target"].get<std::string>().starts_with(prefix)) continue;
      ++out.requests;
      out.connections.insert(request["conn"].get<int>());
      for (const auto& field : request["headers"])
        if (field[0] == "Connection" && field[1] == "close") ++out.asked_to_close;
    }
    return out;
  }

  std::unique_ptr<PeerProcess> keeping_, idle_closing_;
};

// Python's server closes after answering "Connection: close" without saying
// so; the connection must not be taken for the next request.
TEST_F(UpstreamReuse, ClientAskingToCloseIsAnsweredEveryTimeOnBothPorts) {
  for (const auto& [name, port] : {std::pair{"http", kHttpPort}, {"mixed", kSocksPort}}) {
    SCOPED_TRACE(name);
    const std::string prefix = std::string("/") + name + "-close-";
    const auto got = statuses(
        "for i in $(seq 50); do " +
        curl(port, "-H \"Connection: close\"", url(kKeepingPort, prefix) + "$i") + "; done");
    EXPECT_EQ(got, std::vector<std::string>(50, "200"));
    const auto origin = seen(kKeepingPort, prefix);
    EXPECT_EQ(origin.requests, 50u);
    EXPECT_EQ(origin.asked_to_close, 50u);
    EXPECT_EQ(origin.connections.size(), 50u);
  }
}

TEST_F(UpstreamReuse, ConnectionTheOriginClosedWhileIdleIsNeitherUsedNorLeftHalfOpen) {
  const auto got = statuses("for i in 1 2 3 4; do [ $i = 1 ] || sleep 2; " +
                            curl(kHttpPort, "", url(kIdleClosingPort, "/idle-") + "$i") + "; done");
  EXPECT_EQ(got, std::vector<std::string>(4, "200"));
  const auto origin = seen(kIdleClosingPort, "/idle-");
  EXPECT_EQ(origin.requests, 4u);
  EXPECT_EQ(origin.connections.size(), 4u);

  // The last connection rests in the cache until the origin closes it; the
  // service's end (to ss-server, which passes the close on) must close too.
  ASSERT_TRUE(idle_closing_->wait_log("conn 4 closed")) << idle_closing_->log();
  const std::string to_ss =
      "ss -Htn state connected \"( dport = :" + std::to_string(kSsPort) + " )\"";
  std::string left;
  for (int i = 0; i < 100; ++i) {
    left = A().exec(to_ss);
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "");
  EXPECT_EQ(A().exec("ss -Htn state close-wait"), "");
}

TEST_F(UpstreamReuse, BodyStreamingOnOneConnectionDoesNotHoldUpASecondClient) {
  // A connection in the cache, which the big answer then takes.
  EXPECT_EQ(statuses(curl(kHttpPort, "", url(kKeepingPort, "/warm"))),
            std::vector<std::string>{"200"});
  HeldDownload big(A(), dir_ / "big", "-x " + kHttpProxy,
                   url(kKeepingPort, "/big/" + std::to_string(kReuseBigBody)));
  ASSERT_TRUE(big.started());
  std::string second;
  try {
    second = fetch(A(), dir_ / "second.bin", "-x " + kHttpProxy, url(kKeepingPort, "/second"));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << trace();
  }
  std::string big_error;
  const auto big_body = big.finish(&big_error);
  EXPECT_EQ(second, "hello /second");
  EXPECT_EQ(big_body.size(), kReuseBigBody) << big_error;
  EXPECT_EQ(seen(kKeepingPort, "/warm").connections, seen(kKeepingPort, "/big/").connections);
  EXPECT_NE(seen(kKeepingPort, "/big/").connections, seen(kKeepingPort, "/second").connections);
}

// One client after another, each with a connection of its own to the proxy:
// the upstream connection is shared when both the request and the answer
// leave it open.
TEST_F(UpstreamReuse, ReuseFollowsWhatRequestAndAnswerSay) {
  struct Case {
    const char* tag;
    std::string args;
    const char* last;  // the path's last segment
    std::size_t connections;
  };
  const Case cases[] = {
      {"keep", "", "", 1},
      {"origin-closes", "", "/close", 3},
      {"client-closes", "-H \"Connection: close\"", "", 3},
      // curl asks an HTTP/1.0 proxy for keep-alive with "Proxy-Connection"
      // unless told not to.
      {"http10-keep", "--http1.0", "", 1},
      {"http10-close", "--http1.0 -H Proxy-Connection:", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string prefix = std::string("/") + c.tag + "-";
    const auto got =
        statuses("for i in 1 2 3; do " +
                 curl(kHttpPort, c.args, url(kKeepingPort, prefix + "$i" + c.last)) + "; done");
    EXPECT_EQ(got, std::vector<std::string>(3, "200"));
    const auto origin = seen(kKeepingPort, prefix);
    EXPECT_EQ(origin.requests, 3u);
    EXPECT_EQ(origin.connections.size(), c.connections);
  }
}

}  // namespace
}  // namespace tarnix::test
