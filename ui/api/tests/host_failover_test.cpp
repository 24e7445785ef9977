/*
 * Exercises the failover loop, the resolver chain behind it and the host lists they keep, with
 * child backends as API hosts and resolvers and silent loopback ports as hosts that are down.
 * withHostFailover repeats a call until it yields a result or the tries run out; a network failure
 * moves on to the next listed host and, once the list is used up, to the hosts a resolver names.
 * The outcome is read in two places: AppGlobals, which holds the current host and the list, and
 * Preferences, which stores them encrypted under "mainh" and "backuph". Both must be renewed
 * before each independent case.
 */
#include "ui/api/host_failover.hpp"

#include <gtest/gtest.h>

#include <set>

#include "backend_peer.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"

namespace tarnix::ui {
namespace {

using test::BackendPeer;
using test::run;

constexpr const char* kResolvePath = "/domain/resolve";
constexpr const char* kUserInfoPath = "/api_v2/user_info";

RecordResult<nlohmann::json> readAny(const nlohmann::json* data) {
  return data ? *data : nlohmann::json();
}

// A call against whatever host is current when it runs, as the endpoint
// functions make them; `tried` collects those hosts.
struct UserInfoCall {
  // Points at the test's vector, which must outlive the run; copies of the functor add to the same
  // list.
  std::vector<std::string>* tried;
  ApiTask<nlohmann::json> operator()() const {
    // Read at each run and not stored in the functor, so a retry after a switch goes to the new
    // host.
    const std::string host = AppGlobals::get().currentApiHost;
    tried->push_back(host);
    return apiPost(ApiClient(host), kUserInfoPath, nlohmann::ordered_json::object(), &readAny);
  }
};

// The set drops repeats, so the loop goes on until n distinct URLs exist. The order-of-tries check
// needs them distinct to tell the hosts apart.
std::vector<std::string> deadHosts(std::size_t n) {
  std::set<std::string> hosts;
  while (hosts.size() < n)
    hosts.insert(test::deadHostUrl());
  return {hosts.begin(), hosts.end()};
}

// Empty when nothing is stored. A text that does not decrypt fails the test and gives a marker
// that equals no host, so it is not mistaken for an absent entry.
std::optional<std::string> storedMainHost() {
  const auto stored = Preferences::get().text("mainh");
  if (!stored) return std::nullopt;
  const auto host = decryptPayload(*stored);
  EXPECT_TRUE(host.has_value());
  return host ? *host : std::string("<does not decrypt>");
}

// Keeps the stored order, which the callers compare. An empty optional means that no list was
// stored, as opposed to a stored list without hosts.
std::optional<std::vector<std::string>> storedBackupHosts() {
  const auto stored = Preferences::get().list("backuph");
  if (!stored) return std::nullopt;
  std::vector<std::string> hosts;
  for (const auto& entry : *stored) {
    const auto host = decryptPayload(entry);
    EXPECT_TRUE(host.has_value());
    hosts.push_back(host ? *host : "<does not decrypt>");
  }
  return hosts;
}

// Comparing this with the stored texts works only because encryptPayload gives the same cipher
// text for the same host each time.
std::vector<std::string> encrypted(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& host : hosts)
    out.push_back(encryptPayload(host));
  return out;
}

class HostFailoverTest : public ::testing::Test {
 protected:
  // The table loops call this again for each row, so it must be repeatable: every call moves
  // Preferences to a new file and resets the globals. Backends are not touched; the loops reset
  // those themselves.
  void SetUp() override {
    // A fresh file for every case: nothing stored from the one before.
    static int files = 0;
    Preferences::use_file((dir_ / ("ui" + std::to_string(++files) + ".ini")).string());
    AppGlobals& globals = AppGlobals::get();
    globals = AppGlobals{};
    globals.channel = "test";
    globals.device.did = "device-1";
    globals.device.host = "test-host";
    globals.device.platform = FPlatform::WIN;
    globals.device.version = "6.1";
    globals.device.app_version = "1.0.0";
  }
  void TearDown() override { AppGlobals::get() = AppGlobals{}; }

  tarnix::test::TempDir dir_{"tnx-failover"};
};

// The current host comes first, then apiHosts from its end, then the resolvers. With dead[0]
// current and {dead[1], dead[2]} listed, the tries are dead[0], dead[2], dead[1] and, after
// resolver1 passes with code 1001, the first host resolver2 names. These four fit in the limit of
// 10.
TEST_F(HostFailoverTest, TriesListedHostsFromTheEndThenTheResolvers) {
  BackendPeer api;
  BackendPeer resolver1;
  resolver1.control("/answer", {{"path", kResolvePath}, {"code", 1001}, {"msg", "busy"}});
  // Listed after api.url(), which answers, so it is not tried; it shows that the whole resolved
  // list is kept.
  const std::string spare = "https://127.0.0.1:1";
  BackendPeer resolver2("server", {api.url(), spare});
  const auto dead = deadHosts(3);
  AppGlobals& globals = AppGlobals::get();
  globals.currentApiHost = dead[0];
  globals.apiHosts = {dead[1], dead[2]};
  globals.resolver1 = resolver1.url();
  globals.resolver2 = resolver2.url();

  std::vector<std::string> tried;
  const auto got = run(withHostFailover(UserInfoCall{&tried}, 10));
  ASSERT_TRUE(got.has_value()) << enumText(got.error());
  EXPECT_EQ(got->code, 0);
  EXPECT_EQ(tried, (std::vector<std::string>{dead[0], dead[2], dead[1], api.url()}));

  // Both resolvers were asked once, with the device record.
  const auto asked1 = resolver1.requestsOf(kResolvePath);
  const auto asked2 = resolver2.requestsOf(kResolvePath);
  ASSERT_EQ(asked1.size(), 1u);
  ASSERT_EQ(asked2.size(), 1u);
  nlohmann::ordered_json body;
  body["device_info"] = deviceInfoToJson(globals.device);
  EXPECT_EQ(asked2[0]["body_text"], body.dump());

  EXPECT_EQ(globals.currentApiHost, api.url());
  EXPECT_EQ(globals.apiHosts, (std::vector<std::string>{api.url(), spare}));
  EXPECT_EQ(storedMainHost(), api.url());
  EXPECT_EQ(storedBackupHosts(), (std::vector<std::string>{api.url(), spare}));
  // The preferences hold the cipher texts, never the plain hosts.
  EXPECT_EQ(Preferences::get().list("backuph"), encrypted({api.url(), spare}));
}

// How one resolver role answers "/domain/resolve": nothing for a resolver
// that is down, else the /answer setting.
using ResolverAnswer = std::optional<nlohmann::json>;

// One row of the resolver chain. A role without an answer gets a dead URL, so its count in `asked`
// stays 0 even when the chain tries it: no peer sees that request.
struct ResolveCase {
  const char* name;
  std::optional<std::string> resolveh;  // "custom" stands for the user's resolver's URL
  ResolverAnswer custom, first, second;
  bool installed;
  std::vector<std::string> hosts;  // installed, when installed
  std::vector<int> asked;          // requests seen by custom, first, second
};

nlohmann::json hostsAnswer(std::vector<std::string> hosts) {
  return {{"code", 0}, {"msg", "ok"}, {"data", std::move(hosts)}};
}
nlohmann::json codeAnswer(int code) {
  return {{"code", code}, {"msg", "no"}};
}

// The chain asks the user's resolver, then the first, then the second. Code 0 with a list of texts
// installs that list. Code 0 with no hosts, or with data that is not a list, ends the chain
// without asking further, while code 1001, a dead resolver or a host that is not a text passes on
// to the next.
TEST_F(HostFailoverTest, ResolverChain) {
  const std::vector<std::string> h1{"https://h1.test", "https://h1b.test"};
  const std::vector<std::string> h2{"https://h2.test"};
  const std::vector<std::string> hc{"https://hc.test"};
  const ResolveCase cases[] = {
      {"code 0 with no hosts ends the chain",
       {},
       {},
       hostsAnswer({}),
       hostsAnswer(h2),
       false,
       {},
       {0, 1, 0}},
      {"code 0 with data that is not a list ends the chain",
       {},
       {},
       nlohmann::json{{"code", 0}, {"data", "x"}},
       hostsAnswer(h2),
       false,
       {},
       {0, 1, 0}},
      {"code 1001 passes on", {}, {}, codeAnswer(1001), hostsAnswer(h2), true, h2, {0, 1, 1}},
      {"a resolver that is down passes on",
       {},
       {},
       std::nullopt,
       hostsAnswer(h2),
       true,
       h2,
       {0, 0, 1}},
      {"a host that is not a text passes on",
       {},
       {},
       nlohmann::json{{"code", 0}, {"data", {"https://x.test", 1}}},
       hostsAnswer(h2),
       true,
       h2,
       {0, 1, 1}},
      {"the user's resolver first",
       "custom",
       hostsAnswer(hc),
       hostsAnswer(h1),
       {},
       true,
       hc,
       {1, 0, 0}},
      {"the user's resolver with code 1001, then the first",
       "custom",
       codeAnswer(1001),
       hostsAnswer(h1),
       {},
       true,
       h1,
       {1, 1, 0}},
      {"a stored resolver that does not decrypt is skipped",
       "%%not a cipher text%%",
       hostsAnswer(hc),
       hostsAnswer(h1),
       {},
       true,
       h1,
       {0, 1, 0}},
      {"none answers", {}, {}, std::nullopt, codeAnswer(1001), false, {}, {0, 0, 1}},
  };
  BackendPeer custom, first, second;
  BackendPeer* peers[] = {&custom, &first, &second};
  const std::string dead = deadHosts(1)[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the hosts one row installed and its "resolveh" entry would reach the next row.
    SetUp();
    const ResolverAnswer* answers[] = {&c.custom, &c.first, &c.second};
    std::string urls[3];
    for (int i = 0; i < 3; ++i) {
      // The three peers serve all rows, so each row must reset them; the counts checked below are
      // of this row's requests only.
      peers[i]->control("/reset", nlohmann::json::object());
      urls[i] = dead;
      if (*answers[i]) {
        auto setting = **answers[i];
        setting["path"] = kResolvePath;
        peers[i]->control("/answer", setting);
        urls[i] = peers[i]->url();
      }
    }
    // "custom" becomes the encrypted URL of the first peer, known only at run time. Other texts
    // are stored as they are, which is how the row that does not decrypt gets its entry.
    if (c.resolveh)
      Preferences::get().set_text("resolveh",
                                  *c.resolveh == "custom" ? encryptPayload(urls[0]) : *c.resolveh);
    AppGlobals& globals = AppGlobals::get();
    globals.currentApiHost = "https://start.test";
    globals.resolver1 = urls[1];
    globals.resolver2 = urls[2];

    EXPECT_EQ(run(resolveApiHosts()), c.installed);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(peers[i]->requestsOf(kResolvePath).size(), static_cast<std::size_t>(c.asked[i]))
          << "resolver " << i;
    if (c.installed) {
      EXPECT_EQ(globals.currentApiHost, c.hosts.front());
      EXPECT_EQ(globals.apiHosts, c.hosts);
      EXPECT_EQ(storedMainHost(), c.hosts.front());
      EXPECT_EQ(storedBackupHosts(), c.hosts);
    } else {
      // When nothing is installed, the current host, the list and both stored entries must stay as
      // they were before the call.
      EXPECT_EQ(globals.currentApiHost, "https://start.test");
      EXPECT_TRUE(globals.apiHosts.empty());
      EXPECT_EQ(storedMainHost(), std::nullopt);
      EXPECT_EQ(storedBackupHosts(), std::nullopt);
    }
  }
}

// Order does not count as a change: with [a, b] stored, saving [b, a] succeeds but leaves [a, b]
// in place, while an added or exchanged host rewrites the list.
TEST_F(HostFailoverTest, BackupHostsAreWrittenOnlyWhenTheyChange) {
  const std::vector<std::string> ab{"https://a.test", "https://b.test"};
  struct SaveCase {
    const char* name;
    std::optional<std::vector<std::string>> stored;
    std::vector<std::string> saved;
    std::vector<std::string> after;
  };
  const SaveCase cases[] = {
      {"nothing stored", std::nullopt, ab, ab},
      {"the same hosts in another order", ab, {"https://b.test", "https://a.test"}, ab},
      {"one more host",
       ab,
       {"https://a.test", "https://b.test", "https://c.test"},
       {"https://a.test", "https://b.test", "https://c.test"}},
      {"another host",
       ab,
       {"https://a.test", "https://c.test"},
       {"https://a.test", "https://c.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Preferences::get().remove("backuph");
    if (c.stored) Preferences::get().set_list("backuph", encrypted(*c.stored));
    EXPECT_TRUE(saveBackupHosts(c.saved));
    EXPECT_EQ(storedBackupHosts(), c.after);
  }

  // Resolving twice to the same hosts keeps the first stored order.
  BackendPeer resolver;
  AppGlobals::get().resolver1 = resolver.url();
  AppGlobals::get().resolver2 = deadHosts(1)[0];
  Preferences::get().remove("backuph");
  resolver.control("/hosts", {{"hosts", ab}});
  EXPECT_TRUE(run(resolveApiHosts()));
  resolver.control("/hosts", {{"hosts", {"https://b.test", "https://a.test"}}});
  // Only the stored backup list ignores the new order. This answer has b first, so b becomes the
  // current and the main host although the stored list still starts with a.
  EXPECT_TRUE(run(resolveApiHosts()));
  EXPECT_EQ(storedBackupHosts(), ab);
  EXPECT_EQ(AppGlobals::get().currentApiHost, "https://b.test");
  EXPECT_EQ(storedMainHost(), "https://b.test");
}

// h1 is current at the start and is not taken again, though it is listed: the switches give h3,
// then h2, and the third finds nothing. That failed switch leaves h2 current and the list empty.
TEST_F(HostFailoverTest, SwitchingWalksTheListFromItsEnd) {
  AppGlobals& globals = AppGlobals::get();
  globals.currentApiHost = "https://h1.test";
  globals.apiHosts = {"https://h1.test", "https://h2.test", "https://h3.test"};
  for (const std::string expected : {"https://h3.test", "https://h2.test"}) {
    EXPECT_TRUE(switchApiHost());
    EXPECT_EQ(globals.currentApiHost, expected);
    EXPECT_EQ(storedMainHost(), expected);
  }
  EXPECT_FALSE(switchApiHost());
  EXPECT_EQ(globals.currentApiHost, "https://h2.test");
  EXPECT_TRUE(globals.apiHosts.empty());
}

// Three outcomes are kept apart: nothing stored is a success with an empty optional, a stored host
// comes back decrypted, and a text that does not decrypt is a failure, not an absent resolver.
TEST_F(HostFailoverTest, LoadsTheUsersResolver) {
  const auto absent = loadResolverHost();
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
  Preferences::get().set_text("resolveh", encryptPayload("https://r.test"));
  const auto stored = loadResolverHost();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "https://r.test");
  Preferences::get().set_text("resolveh", "%%");
  EXPECT_FALSE(loadResolverHost().has_value());
}

// The tries argument limits the calls, and noneHostErr is the failure once they are used up,
// whatever the calls failed with. Code 1006 is a result and ends the loop after 1 call of 10; a
// code sent as the text "0" is a failure and uses up all 3.
TEST_F(HostFailoverTest, TriesEndTheLoop) {
  BackendPeer api;
  struct LoopCase {
    const char* name;
    std::optional<nlohmann::json> answer;  // nothing: the host is down
    int tries;
    std::size_t calls;
    std::optional<std::int64_t> code;  // nothing: noneHostErr
  };
  const LoopCase cases[] = {
      {"no tries", nlohmann::json{{"code", 0}}, 0, 0, std::nullopt},
      {"every try fails with netErr and no resolver answers", std::nullopt, 10, 10, std::nullopt},
      {"a backend error code is a result", codeAnswer(1006), 10, 1, 1006},
      {"another failure is retried on the same host", nlohmann::json{{"code", "0"}}, 3, 3,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    api.control("/reset", nlohmann::json::object());
    AppGlobals& globals = AppGlobals::get();
    const auto dead = deadHosts(3);
    globals.resolver1 = dead[1];
    globals.resolver2 = dead[2];
    globals.currentApiHost = dead[0];
    if (c.answer) {
      auto setting = *c.answer;
      setting["path"] = kUserInfoPath;
      api.control("/answer", setting);
      globals.currentApiHost = api.url();
      // A spare host that a switch would take, so the check at the end of the loop can tell that
      // none happened.
      globals.apiHosts = {"https://spare.test"};
    }
    std::vector<std::string> tried;
    const auto got = run(withHostFailover(UserInfoCall{&tried}, c.tries));
    // In the row where all hosts and resolvers are down this is 10 of 10: having no host to move
    // to does not end the loop early.
    EXPECT_EQ(tried.size(), c.calls);
    if (c.code) {
      ASSERT_TRUE(got.has_value()) << enumText(got.error());
      EXPECT_EQ(got->code, *c.code);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), BException::noneHostErr);
    }
    // Only netErr moves to another host.
    if (c.answer) {
      // One distinct host if there were calls, none for the row with 0 tries; the three calls of
      // the last row must all go to the same host.
      EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), c.calls ? 1u : 0u);
      EXPECT_EQ(globals.apiHosts, std::vector<std::string>{"https://spare.test"});
    }
  }
}

}  // namespace
}  // namespace tarnix::ui
