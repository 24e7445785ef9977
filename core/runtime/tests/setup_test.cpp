// Setup as the pipe server calls it: result codes, what each outcome leaves
// behind, and the cache that spares rebuilding the routing context. Each
// test runs in its own process (the state is process-wide); the settings
// directory is empty, so the payload key is the build's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/runtime/flow_handler.hpp"
#include "core/runtime/link_key.hpp"
#include "core/runtime/requests.hpp"
#include "core/runtime/runtime_state.hpp"
#include "crypto/payload_cipher.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core {
namespace {

std::string encrypt(std::string_view text) {
  return crypto::encrypt_payload(base::as_bytes(text), build::kPayloadKey);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNIX_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    ::setenv("TEMP", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_ / "settings");
    std::filesystem::create_directories(dir_ / "root" / "acl");
    test::write_file(dir_ / "root" / "acl" / "default.conf", "[Rule]\nDOMAIN,a.test,DIRECT\n");
  }

  std::string env(const std::string& token, const std::string& rpath = "") const {
    const std::string root = rpath.empty() ? (dir_ / "root").string() : rpath;
    return encrypt(R"({"host":"https://api.test","rpath":")" + root + R"(","token":")" + token +
                   R"(","user":{"uid":7,"pflow":100,"flow":200},"device":{"did":"d1","host":"pc",)"
                   R"("version":"12","app_version":"1.0","platform":"linux"}})");
  }
  // Only loopback DNS servers, so that nothing is ever asked outside.
  static std::string config(const std::string& extra = "") {
    return R"({"log":{"level":"info","output":"file"},"dns":{"platform":)"
           R"({"secure":"dot://127.0.0.1:9#dns.test","bare":"127.0.0.1:9"}},)"
           R"("ctl":{"report_log":false,"proxy_mode":2})" +
           extra + "}";
  }
  std::string log() const { return test::read_file(dir_ / "tarnix.log"); }
  static std::shared_ptr<CoreContext> context() {
    return RuntimeState::get().slots().read()->context;
  }

  test::TempDir dir_;
};

TEST_F(Setup, ResultCodes) {
  struct Case {
    const char* name;
    std::string env;
    std::string config;
    std::int32_t code;
    const char* logged;
  };
  const Case cases[] = {
      {"not base64", "not base64!", config(), -1, "[setup] decrypt env failed, code:-1\n"},
      {"not UTF-8", encrypt("\xff\xfe"), config(), -2, "[setup] decrypt env failed, code:-2\n"},
      // A cipher failure has the payload code 0, which must not read as success.
      {"cipher failure", "AAAAAAAAAAAAAAAAAAAA", config(), kSetupFailed,
       "[setup] decrypt env failed, code:0\n"},
      {"not an environment", encrypt(R"({"host":"x"})"), config(), kSetupEnvInvalid,
       "[setup] parse env failed, err:"},
      {"not a configuration", env("t1"), "{", kSetupConfigInvalid,
       "[setup] parse config failed, err:"},
      {"no main rule file", env("t2", (dir_ / "empty").string()), config(), kSetupFailed,
       "[setup] setup runtime failed, err:load main rule failed!\n"},
      {"success", env("t3"), config(), kSetupOk, "[setup] no physical interface yet, err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle_setup(c.env, c.config), c.code);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
  // The token never reaches the log.
  EXPECT_EQ(log().find("t3"), std::string::npos);
  ASSERT_TRUE(context());
  EXPECT_EQ(context()->app->control->proxy_mode.load(), 2);
  EXPECT_EQ(transfer_link("plain").error(), LinkFailure::Undecodable);  // a key is stored
}

TEST_F(Setup, FailuresBeforeTheConfigurationLeaveNothingButTheLinkKeyAndFlowHandler) {
  EXPECT_EQ(handle_setup(env("t1"), "{"), kSetupConfigInvalid);
  const auto slots = RuntimeState::get().slots().read();
  EXPECT_TRUE(slots->flow);
  EXPECT_FALSE(slots->context);
  EXPECT_FALSE(slots->env);
}

TEST_F(Setup, RepeatedConfigurationOnlyRefreshesTheEnvironment) {
  ASSERT_EQ(handle_setup(env("t1"), config()), kSetupOk);
  const auto first = context();
  first->app->traffic->tx += 1000;

  // Same text and root, another token: no rebuild, fresh counters.
  ASSERT_EQ(handle_setup(env("t2"), config()), kSetupOk);
  const auto second = context();
  EXPECT_EQ(second->app->rules, first->app->rules);
  EXPECT_EQ(second->app->traffic->tx.load(), 0u);
  EXPECT_EQ(RuntimeState::get().slots().read()->env->token, "t2");

  // A failed Setup in between does not spoil the cache.
  EXPECT_EQ(handle_setup(env("t3"), "{"), kSetupConfigInvalid);
  ASSERT_EQ(handle_setup(env("t4"), config()), kSetupOk);
  EXPECT_EQ(context()->app->rules, first->app->rules);

  // One more blank is another text: the context is built again.
  ASSERT_EQ(handle_setup(env("t5"), config(" ")), kSetupOk);
  EXPECT_NE(context()->app->rules, first->app->rules);
}

}  // namespace
}  // namespace tarnix::core
