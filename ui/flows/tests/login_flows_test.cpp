// The login flows against the test backend: every result code the flows know
// leads to its message, dialog or completed login.
#include "ui/flows/login_flows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include "backend_peer.hpp"
#include "root_state.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/app/token_store.hpp"

void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::ui {
namespace {

using test::BackendPeer;
using Log = std::vector<std::string>;

// Records what the flows show instead of showing it.
class RecordingUi : public LoginUi {
 public:
  // Kept in call order and compared whole, so an unexpected extra call fails a case as well as a
  // missing one.
  Log log;
  bool shown = true;

  bool pageShown() const override { return shown; }
  // The alert flag picks the prefix and closable adds a suffix, so a closable loading text reads
  // "loading:Network Error,closable".
  void loading(const QString& text, bool closable, bool alert) override {
    log.push_back(fmt::format("{}:{}{}{}", alert ? "status" : "loading", text.toStdString(),
                              closable ? ",closable" : "", ""));
  }
  void error(const QString& text) override { log.push_back("error:" + text.toStdString()); }
  void closeOverlay() override { log.push_back("close"); }
  QCoro::Task<void> limitDialog(LimitDialog dialog) override {
    // Indexed by the enum's value, so the names must stay in the order in which LimitDialog
    // declares its values.
    static const char* names[] = {"device-limited", "account-limited", "use-limited",
                                  "version-too-old"};
    log.push_back(std::string("dialog:") + names[static_cast<int>(dialog)]);
    co_return;
  }
  // Goes on at once, as if the user had pressed the dialog's button; this is why a 201
  // registration ends logged in below.
  QCoro::Task<void> deviceRegisteredDialog(std::function<QCoro::Task<void>()> proceed) override {
    log.push_back("dialog:device-registered");
    co_await proceed();
  }
  void markNoToken() override { log.push_back("no-token"); }
  void markRequestFailed() override { log.push_back("request-failed"); }
  void openLogin() override { log.push_back("open:/login"); }
  void clearPassword() override { log.push_back("clear-password"); }
};

// Selects both the endpoint in pathOf and the flow function that run calls.
enum class Flow { Token, Visitor, Login, Register };

// The account in the data of a 0 or 201 answer; user_info fills the session's user, whose token is
// later compared with the stored one.
const nlohmann::json kAccount = {{"version", "v1"},
                                 {"secret", "secret-0123456789abcdef-10001-xy"},
                                 {"user_info",
                                  {{"uid", 10001},
                                   {"user_name", "u"},
                                   {"nick_name", "n"},
                                   {"email", "a@b.test"},
                                   {"inviter", ""},
                                   {"token", "login-token-1"},
                                   {"role", 2},
                                   {"money", 0},
                                   {"flow", 100},
                                   {"pflow", 50},
                                   {"time", 30},
                                   {"agent", false}}},
                                 {"finger", nlohmann::json::array()}};

const char* pathOf(Flow flow) {
  switch (flow) {
    case Flow::Token:
      return "/api_v2/login";
    case Flow::Visitor:
      return "/api_v2/user_create";
    case Flow::Login:
      return "/api_v2/user_login";
    case Flow::Register:
      return "/api_v2/user_regist";
  }
  return "";
}

// Runs the real flows and stores against a test backend, with the shell replaced by a method
// handler that records each call. One fixture object serves a whole test, so run starts each case
// with a new RecordingUi and an empty list of bridge calls.
class LoginFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::use_file((dir_.path() / "prefs.ini").string());
    auto& g = AppGlobals::get();
    // The globals are one process-wide object; a fresh value removes what an earlier test set,
    // such as a renewed device id.
    g = AppGlobals{};
    g.currentApiHost = backend_.url();
    // Both resolvers point at dead hosts, so the test backend is left as the host to answer.
    g.resolver1 = test::deadHostUrl();
    g.resolver2 = test::deadHostUrl();
    g.channel = "OFFICIAL";
    root_.messenger.set_method_handler(
        std::string(channel::kBridgeChannel),
        [this](const channel::MethodCall& call, std::unique_ptr<channel::MethodReply> reply) {
          bridgeCalls_.push_back(call.method);
          // The device id request expects a string, while setup counts as accepted only on a true
          // reply.
          if (call.method == "did") return reply->success("bios-renewed");
          reply->success(true);
        });
    // Starts without a stored token, so one left by an earlier test cannot pass for a new one.
    QCoro::waitFor(TokenStore::get().remove());
  }

  // Runs `flow` with the backend answering `code` (with an account for 0 and
  // 201 unless told not).
  Log run(Flow flow, std::int64_t code, bool with_data = true) {
    nlohmann::json answer = {{"path", pathOf(flow)}, {"code", code}, {"msg", "why"}};
    // Other codes go out without data whatever with_data says; the flag matters for 0 and 201
    // only.
    if ((code == 0 || code == 201) && with_data) answer["data"] = kAccount;
    backend_.control("/answer", answer);
    RecordingUi ui;
    bridgeCalls_.clear();
    switch (flow) {
      case Flow::Token:
        QCoro::waitFor(tokenLogin(ui, context_, "stored-token"));
        break;
      case Flow::Visitor:
        QCoro::waitFor(visitorRegister(ui, context_));
        break;
      case Flow::Login:
        QCoro::waitFor(submitLogin(ui, context_, "a@b.test", "secret-pw"));
        break;
      case Flow::Register:
        QCoro::waitFor(submitRegister(ui, context_, "a@b.test", "secret-pw", "INV1"));
        break;
    }
    return ui.log;
  }

  // A login that the flow does not wait for runs on by itself: waits (bounded)
  // until it handed Setup to the bridge.
  bool waitForSetup() {
    QElapsedTimer timer;
    timer.start();
    // The login advances only while the event loop turns, so each round processes events for up to
    // 50 ms, until setup is seen or 20 seconds have passed.
    while (!setupCalled() && timer.elapsed() < 20'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return setupCalled();
  }

  bool setupCalled() const {
    return std::find(bridgeCalls_.begin(), bridgeCalls_.end(), "setup") != bridgeCalls_.end();
  }

  tarnix::test::TempDir dir_{"tnx-login"};
  BackendPeer backend_;
  // Declared before context_, which is built from its members: members are initialised in
  // declaration order and destroyed in reverse.
  TestRootState root_;
  PageContext context_{root_.bridge,   resolveAppLocale(std::vector<std::string>{"en"}),
                       root_.session,  root_.lines,
                       root_.settings, root_.announcements};
  std::vector<std::string> bridgeCalls_;
};

TEST_F(LoginFlows, EveryResultCodeLeadsWhereItShould) {
  // The text for a code without a special case: run sends 4711 as the code and "why" as the
  // message.
  const std::string generic = "error[4711] : why] ";
  // The same code can lead to different places: 1018 opens the login page for a token, shows the
  // device dialog for visitor and login, and is a plain error for register.
  const struct {
    const char* name;
    Flow flow;
    std::int64_t code;
    bool with_data;
    Log log;
    bool logged_in;
  } cases[] = {
      {"token: logged in", Flow::Token, 0, true, {}, true},
      // An account the reader cannot read fails the request: after its tries
      // it is a network failure, not an internal error.
      {"token: 0 without data",
       Flow::Token,
       0,
       false,
       {"request-failed", "loading:Network Error,closable"},
       false},
      {"token: rejected", Flow::Token, 1006, true, {"close", "open:/login"}, false},
      {"token: 1018 like 1006", Flow::Token, 1018, true, {"close", "open:/login"}, false},
      {"token: account limited", Flow::Token, 1023, true, {"dialog:account-limited"}, false},
      {"token: use limited", Flow::Token, 1027, true, {"dialog:use-limited"}, false},
      {"token: too old", Flow::Token, 1035, true, {"dialog:version-too-old"}, false},
      {"token: other", Flow::Token, 4711, true, {"status:" + generic}, false},
      {"visitor: logged in", Flow::Visitor, 0, true, {}, true},
      {"visitor: device registered",
       Flow::Visitor,
       1005,
       true,
       {"error:This device has already registered an account"},
       false},
      {"visitor: device limited", Flow::Visitor, 1018, true, {"dialog:device-limited"}, false},
      {"visitor: other", Flow::Visitor, 4711, true, {"loading:" + generic}, false},
      {"login: logged in", Flow::Login, 0, true, {}, true},
      {"login: wrong password",
       Flow::Login,
       1006,
       true,
       {"clear-password", "error:Account or Password Error"},
       false},
      {"login: 1008 too",
       Flow::Login,
       1008,
       true,
       {"clear-password", "error:Account or Password Error"},
       false},
      {"login: device limited", Flow::Login, 1018, true, {"dialog:device-limited"}, false},
      {"login: other", Flow::Login, 4711, true, {"loading:" + generic + ",closable"}, false},
      {"register: logged in", Flow::Register, 0, true, {}, true},
      {"register: registered before",
       Flow::Register,
       201,
       true,
       {"dialog:device-registered"},
       true},
      {"register: 201 without data", Flow::Register, 201, false, {"error:Network Error"}, false},
      {"register: invite code",
       Flow::Register,
       1024,
       true,
       {"status:Invite code Error,closable"},
       false},
      {"register: email taken",
       Flow::Register,
       1010,
       true,
       {"status:This email has been used, please change to another one,closable"},
       false},
      {"register: 1018 is generic",
       Flow::Register,
       1018,
       true,
       {"loading:error[1018] : why] ,closable"},
       false},
      {"register: too old", Flow::Register, 1035, true, {"dialog:version-too-old"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the user of an earlier successful case would satisfy the check below.
    root_.session.setUser(std::nullopt);
    const Log log = run(c.flow, c.code, c.with_data);
    EXPECT_EQ(log, c.log);
    // A login may still be running when the flow returns, so an expected setup is waited for.
    // Where none is expected the check is immediate, as waiting would cost the full 20 seconds per
    // case.
    EXPECT_EQ(c.logged_in ? waitForSetup() : setupCalled(), c.logged_in);
    if (c.logged_in) {
      ASSERT_TRUE(root_.session.user().has_value());
      EXPECT_EQ(QCoro::waitFor(TokenStore::get().read()), root_.session.user()->token);
    }
  }
}

TEST_F(LoginFlows, ARejectedTokenIsRemovedAndTheDeviceIdRenewed) {
  // Written first, so that finding no token afterwards proves the flow removed it.
  ASSERT_TRUE(QCoro::waitFor(TokenStore::get().write("old-token")));
  run(Flow::Token, 1006);
  EXPECT_EQ(QCoro::waitFor(TokenStore::get().read()), std::nullopt);
  // The id is the handler's reply to the did call; it must reach both the globals in memory and
  // the saved preference.
  EXPECT_EQ(AppGlobals::get().device.did, "bios-renewed");
  EXPECT_EQ(Preferences::get().text("uuid"), "bios-renewed");
}

TEST_F(LoginFlows, NoHostAnsweringMarksTheRequestFailed) {
  // Replaces the one live host after SetUp, so no address is left to answer. The expected log
  // equals that of a 0 without data, since both end as a network failure.
  AppGlobals::get().currentApiHost = test::deadHostUrl();
  RecordingUi ui;
  QCoro::waitFor(tokenLogin(ui, context_, "stored-token"));
  EXPECT_EQ(ui.log, (Log{"request-failed", "loading:Network Error,closable"}));
}

}  // namespace
}  // namespace tarnix::ui
