/*
 * Runs start-up against a fake shell bridge and checks what ends up in the preferences and the
 * process-wide globals. The fixture gives each test its own preferences file and fresh globals. A
 * test then seeds the stored values, scripts the bridge's answers, calls a start-up function and
 * compares the result with the store, the globals and the number of bridge calls. Because the
 * table-driven tests run several cases inside one fixture, each case first clears the keys it
 * depends on.
 */
#include "ui/app/start_up.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"

namespace tarnix::ui {
namespace {

using channel::ChannelValue;
using channel::MethodCall;
using channel::MethodReply;

// The shell's bridge as far as start-up asks it: each method answers its text,
// or an error when it has none.
using Replies = std::map<std::string, std::optional<std::string>>;

// The handler captures this, so the object must stay where it was built for as long as the
// messenger can call it.
class FakeBridge {
 public:
  explicit FakeBridge(Replies replies) : replies_(std::move(replies)) {
    messenger_.set_method_handler(std::string(channel::kBridgeChannel),
                                  [this](const MethodCall& call, std::unique_ptr<MethodReply> r) {
                                    // Counted before the lookup, so a call that ends in an error
                                    // counts too.
                                    ++calls_[call.method];
                                    const auto it = replies_.find(call.method);
                                    // A method that is not in the map and one mapped to nullopt
                                    // both answer with the same error.
                                    if (it == replies_.end() || !it->second)
                                      return r->error("read failed", "read failed");
                                    r->success(ChannelValue(*it->second));
                                  });
  }
  BridgeClient& client() { return client_; }
  // A method that was never called reads as 0, since operator[] inserts a zero count.
  int calls(const std::string& method) { return calls_[method]; }

 private:
  std::map<std::string, std::optional<std::string>> replies_;
  std::map<std::string, int> calls_;
  // Must stay declared before client_, which is constructed from it.
  channel::Messenger messenger_;
  BridgeClient client_{messenger_};
};

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::use_file((dir_.path() / "prefs.ini").string());
    // The globals outlive a test, so values left by an earlier one would leak in without this
    // reset.
    AppGlobals::get() = AppGlobals{};
  }
  test::TempDir dir_{"tnx-ui-start"};
};

TEST_F(StartUp, TheDeviceIdComesFromTheStoreOnlyWithAToken) {
  const struct {
    const char* name;
    bool has_token;
    std::optional<std::string> stored_uuid;
    std::optional<std::string> shell_did;
    std::string expected_prefix;  // of the did
    int did_calls;
  } cases[] = {
      {"first start: the shell's id", false, std::nullopt, "bios0011", "bios0011", 1},
      {"no token: the shell is asked again", false, "regsold", "bios0011", "bios0011", 1},
      {"token and stored id: kept", true, "regsold", "bios0011", "regsold", 0},
      {"token without a stored id: the shell's", true, std::nullopt, "bios0011", "bios0011", 1},
      {"the shell has none: a random one", false, std::nullopt, std::nullopt, "uuid", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves its id under "uuid". Without the removal, the fourth case would find
    // "regsold" from the third and ask the shell 0 times instead of once.
    Preferences::get().remove("uuid");
    if (c.stored_uuid) Preferences::get().set_text("uuid", *c.stored_uuid);
    FakeBridge bridge(Replies{{"did", c.shell_did}, {"echeck", "NONE|NONE"}, {"extra", "abc"}});
    const auto device = buildDeviceInfo(c.has_token, bridge.client());
    EXPECT_TRUE(device.did.starts_with(c.expected_prefix)) << device.did;
    // A random id differs on each run, so its prefix and length are checked: the 4 characters of
    // "uuid" and 32 more.
    if (c.expected_prefix == "uuid") {
      EXPECT_EQ(device.did.size(), 36u);
    }
    // Whichever source supplied the id, it must also be in the store afterwards.
    EXPECT_EQ(Preferences::get().text("uuid"), device.did);
    EXPECT_EQ(bridge.calls("did"), c.did_calls);
  }
}

TEST_F(StartUp, TheDeviceRecordTakesTheShellsTextsOrTheirStandIns) {
  FakeBridge full(
      Replies{{"did", "bios1"}, {"echeck", "KVMKVMKVM|QEMU|Standard PC"}, {"extra", "ab12"}});
  const auto device = buildDeviceInfo(false, full.client());
  // Only the end of the host text is compared: the "echeck" answer is appended after a separator,
  // behind a part this test leaves open.
  EXPECT_TRUE(device.host.ends_with("|KVMKVMKVM|QEMU|Standard PC")) << device.host;
  EXPECT_EQ(device.app_sign, "ab12");
  EXPECT_EQ(device.platform, FPlatform::WIN);

  // With "echeck" and "extra" failing, the record is still built: the host ends in "0" and the
  // signature becomes an error text.
  FakeBridge empty(Replies{{"did", "bios1"}});
  const auto bare = buildDeviceInfo(false, empty.client());
  EXPECT_TRUE(bare.host.ends_with("|0")) << bare.host;
  EXPECT_EQ(bare.app_sign, "err:no found interface");

  // The text is cut after the second number, a lone number gains ".0", and text without a leading
  // number gives an empty result.
  EXPECT_EQ(majorMinorVersion("6.1.0-18-amd64"), "6.1");
  EXPECT_EQ(majorMinorVersion("10.0"), "10.0");
  EXPECT_EQ(majorMinorVersion("12"), "12.0");
  EXPECT_EQ(majorMinorVersion("x"), "");
}

TEST_F(StartUp, StoredHostsAreDecryptedAndTheStoredMainHostBecomesCurrent) {
  const std::string built_in(build::kUiApiHost);
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> backup;  // plain hosts, stored encrypted
    std::optional<std::string> main;
    std::string current;
    std::vector<std::string> hosts;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, built_in, {}},
      {"backup hosts only",
       std::vector<std::string>{"https://a", "https://b"},
       std::nullopt,
       built_in,
       {"https://a", "https://b"}},
      {"main host equal to the default",
       std::vector<std::string>{"https://a"},
       built_in,
       built_in,
       {"https://a"}},
      {"another main host",
       std::vector<std::string>{"https://a"},
       "https://m",
       "https://m",
       {"https://a", built_in}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one process, so hosts set by the previous case must go before the next is
    // checked.
    AppGlobals::get() = AppGlobals{};
    auto& prefs = Preferences::get();
    prefs.remove("backuph");
    prefs.remove("mainh");
    if (c.backup) {
      std::vector<std::string> stored;
      for (const auto& host : *c.backup)
        stored.push_back(encryptPayload(host));
      prefs.set_list("backuph", stored);
    }
    if (c.main) prefs.set_text("mainh", encryptPayload(*c.main));
    FakeBridge bridge(Replies{{"did", "bios1"}});
    EXPECT_TRUE(initAppGlobals(false, bridge.client()));
    const auto& g = AppGlobals::get();
    EXPECT_EQ(g.currentApiHost, c.current);
    EXPECT_EQ(g.apiHosts, c.hosts);
    EXPECT_EQ(g.channel, "OFFICIAL");
    EXPECT_EQ(g.resolver1, build::kUiResolver1);
  }
}

// Renewal takes the shell's id even though one is stored, and updates both the globals and the
// store, so "regsold" gives way to "bios2" in each.
TEST_F(StartUp, RenewingTheDeviceIdStoresTheNewOne) {
  Preferences::get().set_text("uuid", "regsold");
  FakeBridge bridge(Replies{{"did", "bios2"}});
  EXPECT_TRUE(renewDeviceId(bridge.client()));
  EXPECT_EQ(AppGlobals::get().device.did, "bios2");
  EXPECT_EQ(Preferences::get().text("uuid"), "bios2");
}

}  // namespace
}  // namespace tarnix::ui
