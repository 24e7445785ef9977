#include "ui/app/stores.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/app/app_globals.hpp"

namespace tarnix::ui {
namespace {

UserRecord user(std::int64_t flow, std::int64_t pflow) {
  UserRecord u;
  u.uid = 7;
  u.flow = flow;
  u.pflow = pflow;
  return u;
}

TEST(SessionStore, TrafficOnlyEverGoesDown) {
  SessionStore session;
  EXPECT_EQ(session.applyTraffic(1, 1), std::nullopt);  // no one signed in
  session.setUser(user(1000, 500));
  QSignalSpy changed(&session, &SessionStore::changed);
  EXPECT_EQ(session.applyTraffic(900, 500), 1400);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(session.applyTraffic(2000, 0), 1400);  // more than left: ignored
  EXPECT_EQ(session.applyTraffic(1400, 0), 1400);  // the same total: ignored
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(session.user()->flow, 900);
}

TEST(LinesStore, ADelayReplacesTheTagsEarlierOne) {
  LinesStore lines;
  QSignalSpy changed(&lines, &LinesStore::changed);
  lines.setDelay("s_1", 120);
  lines.setDelay("s_1", 80);
  lines.setDelay("p_2", -1);
  EXPECT_EQ(lines.delays, (std::map<std::string, std::int64_t>{{"p_2", -1}, {"s_1", 80}}));
  EXPECT_EQ(changed.count(), 3);
}

TEST(ApplyLoginResult, TakesUserSecretAndPinsAndKeepsASecretWhenNoneComes) {
  SessionStore session;
  SettingsStore settings;
  settings.updateChecked = true;
  LoginResult result;
  result.user_info = user(10, 20);
  result.secret = "s1";
  result.finger = {"aa", "bb"};
  applyLoginResult(result, session, settings);
  EXPECT_FALSE(settings.updateChecked);
  EXPECT_EQ(session.user()->pflow, 20);
  EXPECT_EQ(session.secret(), "s1");
  EXPECT_EQ(AppGlobals::get().pinnedFingerprints, (std::vector<std::string>{"aa", "bb"}));

  result.secret.clear();
  result.finger.clear();
  applyLoginResult(result, session, settings);
  EXPECT_EQ(session.secret(), "s1");
  EXPECT_TRUE(AppGlobals::get().pinnedFingerprints.empty());
}

}  // namespace
}  // namespace tarnix::ui
