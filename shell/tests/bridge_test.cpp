/*
 * Drives the bridge channel with fake native calls and checks the answer, the calls made and their
 * order. The first test walks the table from cases(): it loads a row's return codes into the fake,
 * invokes the method through a Messenger and compares the answer and the log. The fake is one
 * shared object, so both tests reset it before each invoke. The second test looks at the text that
 * start_tun prints.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_calls.hpp"

namespace tarnix::shell::test {
namespace {

using Log = std::vector<std::string>;

const channel::MethodResult kNoParam = channel::MethodError{"no param", ""};
const channel::MethodResult kNotImplemented = channel::MethodNotImplemented{};
channel::MethodResult ok(channel::ChannelValue v) {
  return channel::MethodSuccess{std::move(v)};
}

// The rows fill this by position, and the defaults after log stand for calls that succeed. A row
// that sets extra must therefore spell out both codes before it.
struct Case {
  const char* name;
  channel::MethodCall call;
  channel::MethodResult result;
  Log log;
  // For start_tun, 0 and -1 both answer true and 1 answers false; for stop, -1 answers false.
  std::int32_t start_tun_code = 0;
  std::int32_t stop_code = 0;
  // An empty text is still released, so its log holds free; a null one is not. Both answer with
  // the read failed error.
  const char* extra = "build-digest";
};

channel::ChannelMap map(
    std::initializer_list<std::pair<const std::string, channel::ChannelValue>> entries) {
  return channel::ChannelMap(entries);
}

// A kNoParam row has an empty log, which proves that the arguments are checked before the first
// call: start_tun with a list must not even clear the system proxy.
std::vector<Case> cases() {
  const channel::ChannelValue outbound = map({{"outbound", "{\"id\":1}"}});
  // The policy rows cover both integer widths. 1 << 40 must be logged as 1099511627776; a cut to
  // 32 bits would give 0.
  return {
      {"setup", {"setup", map({{"env", "E"}, {"config", "C"}})}, ok(true), {"vpn_setup E C"}},
      {"setup without config", {"setup", map({{"env", "E"}})}, kNoParam, {}},
      {"setup with a number for env", {"setup", map({{"env", 1}, {"config", "C"}})}, kNoParam, {}},
      {"start_tun started",
       {"start_tun", outbound},
       ok(true),
       {"clear_system_proxy", "start_tun {\"id\":1}"}},
      {"start_tun already running (-1)",
       {"start_tun", outbound},
       ok(true),
       {"clear_system_proxy", "start_tun {\"id\":1}"},
       -1},
      {"start_tun failed",
       {"start_tun", outbound},
       ok(false),
       {"clear_system_proxy", "start_tun {\"id\":1}"},
       1},
      {"start_tun with a list", {"start_tun", channel::ChannelList{"x"}}, kNoParam, {}},
      {"start_system",
       {"start_system", outbound},
       ok(true),
       {"set_system_proxy", "start_system {\"id\":1}"}},
      {"start_system without outbound", {"start_system", map({{"other", "x"}})}, kNoParam, {}},
      {"start_system without arguments", {"start_system", std::nullopt}, kNoParam, {}},
      {"stop", {"stop", std::nullopt}, ok(true), {"clear_system_proxy", "stop"}},
      {"stop refused", {"stop", std::nullopt}, ok(false), {"clear_system_proxy", "stop"}, 0, -1},
      {"ping empty", {"ping", channel::ChannelList{}}, ok(true), {"ping 0"}},
      {"ping skips what is not text",
       {"ping", channel::ChannelList{std::int32_t{7}, "a", channel::ChannelValue(), "b"}},
       ok(true),
       {"ping 2 a b"}},
      {"ping with a map", {"ping", map({{"a", "b"}})}, kNoParam, {}},
      {"ping without arguments", {"ping", std::nullopt}, kNoParam, {}},
      {"proxy policy 32-bit -1",
       {"set_proxy_policy", std::int32_t{-1}},
       ok(true),
       {"proxy_mode -1"}},
      {"proxy policy 64-bit",
       {"set_proxy_policy", std::int64_t{1} << 40},
       ok(true),
       {"proxy_mode 1099511627776"}},
      {"proxy policy as text", {"set_proxy_policy", "1"}, kNoParam, {}},
      {"did", {"did", std::nullopt}, ok("bios00112233445566778899aabbccddeeff"), {}},
      {"echeck", {"echeck", std::nullopt}, ok("NONE|Maker|Model"), {}},
      {"extra", {"extra", std::nullopt}, ok("build-digest"), {"extra", "free"}},
      {"extra empty",
       {"extra", std::nullopt},
       channel::MethodError{"read failed", "read failed"},
       {"extra", "free"},
       0,
       0,
       ""},
      {"extra null",
       {"extra", std::nullopt},
       channel::MethodError{"read failed", "read failed"},
       {"extra"},
       0,
       0,
       nullptr},
      {"name in another case",
       {"Setup", map({{"env", "E"}, {"config", "C"}})},
       kNotImplemented,
       {}},
      {"name with a trailing blank",
       {"setup ", map({{"env", "E"}, {"config", "C"}})},
       kNotImplemented,
       {}},
  };
}

TEST(Bridge, EachMethodChecksItsArgumentsCallsInOrderAndAnswersOnce) {
  channel::Messenger messenger;
  register_bridge_channel(messenger, fake_calls());
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The reset comes before the codes are set, so that the log and the codes belong to this row
    // alone.
    fake().reset();
    fake().start_tun_code = c.start_tun_code;
    fake().stop_code = c.stop_code;
    fake().extra = c.extra;
    // A list rather than one variable, so that a second answer shows up as a wrong size instead of
    // overwriting the first.
    std::vector<channel::MethodResult> answers;
    messenger.invoke(channel::kBridgeChannel, c.call,
                     [&](channel::MethodResult r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.result);
    EXPECT_EQ(fake().log, c.log);
  }
}

TEST(Bridge, StartTunWritesItsVerdict) {
  channel::Messenger messenger;
  register_bridge_channel(messenger, fake_calls());
  const channel::MethodCall call{"start_tun", channel::ChannelMap{{"outbound", "{}"}}};
  // The failing code is 2 here and 1 in the table, so the verdict cannot hang on one particular
  // failure code.
  for (const auto& [code, line] : {std::pair{0, "tarno_start_tun return ok \n"},
                                   std::pair{2, "tarno_start_tun return failed \n"}}) {
    fake().reset();
    fake().start_tun_code = code;
    ::testing::internal::CaptureStdout();
    messenger.invoke(channel::kBridgeChannel, call, [](channel::MethodResult) {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
  }
}

}  // namespace
}  // namespace tarnix::shell::test
