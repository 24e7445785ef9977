/*
 * Checks how the UI's stores take in new data and which signals they send while doing so. Signal
 * spies are attached after the initial state is set, so they count just the changes under test.
 * The cases cover traffic reports, measured delays, node lists and a login result, which is spread
 * over the session store, the settings store and the global fingerprint list.
 */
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

// The two arguments are compared by their sum with the user's flow plus pflow. From 1000 + 500 =
// 1500, a report of 900 + 500 = 1400 is lower and is applied; the return value is the total that
// then holds.
TEST(SessionStore, TrafficOnlyEverGoesDown) {
  SessionStore session;
  EXPECT_EQ(session.applyTraffic(1, 1), std::nullopt);  // no one signed in
  session.setUser(user(1000, 500));
  QSignalSpy changed(&session, &SessionStore::changed);
  EXPECT_EQ(session.applyTraffic(900, 500), 1400);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(session.applyTraffic(2000, 0), 1400);  // more than left: ignored
  // The split differs but the sum does not, so flow stays 900 rather than becoming 1400, and no
  // signal is sent.
  EXPECT_EQ(session.applyTraffic(1400, 0), 1400);  // the same total: ignored
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(session.user()->flow, 900);
}

// Three calls leave two entries, since the second "s_1" overwrites 120 with 80. Each call sends
// delayChanged with its tag and none sends changed, so listeners can update one line without
// rebuilding the list.
TEST(LinesStore, ADelayReplacesTheTagsEarlierOne) {
  LinesStore lines;
  QSignalSpy changed(&lines, &LinesStore::changed);
  QSignalSpy delayChanged(&lines, &LinesStore::delayChanged);
  lines.setDelay("s_1", 120);
  lines.setDelay("s_1", 80);
  lines.setDelay("p_2", -1);
  EXPECT_EQ(lines.delays, (std::map<std::string, std::int64_t>{{"p_2", -1}, {"s_1", 80}}));
  EXPECT_EQ(changed.count(), 0);
  // An assertion that stops the test, because the next line indexes the third signal.
  ASSERT_EQ(delayChanged.count(), 3);
  EXPECT_EQ(delayChanged[2][0].toString(), "p_2");
}

// The types arrive as Zeta, Asia, Zeta, Beta, Asia and must group as Zeta, Asia, Beta; sorting by
// name would put Asia first. Inside a group the nodes keep their list order.
TEST(LinesStore, ANodeListKeepsTheOrderInWhichNodeTypesFirstAppear) {
  LinesStore lines;
  lines.delays["s_1"] = 90;
  QSignalSpy changed(&lines, &LinesStore::changed);
  NodeList list;
  for (auto [id, type] :
       {std::pair{1, "Zeta"}, {2, "Asia"}, {3, "Zeta"}, {4, "Beta"}, {5, "Asia"}}) {
    SharedNode node;
    node.id = id;
    node.nodetype = type;
    list.share_node.push_back(node);
  }
  list.special_node.resize(2);
  list.quick_node = 3;
  lines.applyNodeList(list);
  // Groups, dedicated lines and quick node id are replaced together under a single signal.
  EXPECT_EQ(changed.count(), 1);
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> groups;
  for (const NodeGroup& group : lines.groups) {
    std::vector<std::int64_t> ids;
    for (const SharedNode& node : group.nodes)
      ids.push_back(node.id);
    groups.emplace_back(group.nodetype, ids);
  }
  EXPECT_EQ(groups, (decltype(groups){{"Zeta", {1, 3}}, {"Asia", {2, 5}}, {"Beta", {4}}}));
  EXPECT_EQ(lines.sharedNodeCount(), 5u);
  EXPECT_EQ(lines.specialLines.size(), 2u);
  EXPECT_EQ(lines.quickNodeId, 3);
  EXPECT_EQ(lines.delays.at("s_1"), 90);  // delays outlive a new list

  // An empty list clears what the earlier one set, and the quick node id returns to -1.
  lines.applyNodeList(NodeList{});
  EXPECT_TRUE(lines.groups.empty());
  EXPECT_TRUE(lines.specialLines.empty());
  EXPECT_EQ(lines.quickNodeId, -1);
}

TEST(ApplyLoginResult, TakesUserSecretAndPinsAndKeepsASecretWhenNoneComes) {
  SessionStore session;
  SettingsStore settings;
  // Set beforehand so that the reset by the login is visible.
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

  // Empty fields are treated differently: an empty secret leaves "s1" in place, while an empty
  // fingerprint list replaces the old one and clears it.
  result.secret.clear();
  result.finger.clear();
  applyLoginResult(result, session, settings);
  EXPECT_EQ(session.secret(), "s1");
  EXPECT_TRUE(AppGlobals::get().pinnedFingerprints.empty());
}

}  // namespace
}  // namespace tarnix::ui
