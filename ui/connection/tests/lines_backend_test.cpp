// The line list and the home page against the test backend: the first fetch
// of an empty store, a refresh that fails, and a quick connect from the list
// the backend served.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>

#include "backend_peer.hpp"
#include "connection_fixture.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/connection/lines_page.hpp"

void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::ui {
namespace {

using test::BackendPeer;

// Runs the event loop while it polls, because the replies and page updates waited for arrive
// through that loop on this thread. After 20 s it gives up and evaluates the condition once more,
// so the result is the condition's latest state, not whether time ran out. The condition runs many
// times and must have no side effects.
template <class Done>
bool waitFor(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20'000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

// Premium comes first and third with Asia between, so the list must merge 21 and 23 into one group
// and keep the order of first appearance: Premium with two nodes, then Asia. The quick node, 22,
// is not the first entry, so a page that just took the first line would fail. Only 21 has a
// "feature", which covers nodes without that key.
const nlohmann::json kNodes = {{"share_node",
                                {{{"id", 21},
                                  {"node_name", "Zurich"},
                                  {"country", "ch"},
                                  {"nodetype", "Premium"},
                                  {"settings", "s21"},
                                  {"bandwidth", 2048},
                                  {"bear", 0},
                                  {"feature", "udp,ipv6"}},
                                 {{"id", 22},
                                  {"node_name", "Osaka"},
                                  {"country", "jp"},
                                  {"nodetype", "Asia"},
                                  {"settings", "s22"},
                                  {"bandwidth", 1024},
                                  {"bear", 0}},
                                 {{"id", 23},
                                  {"node_name", "Geneva"},
                                  {"country", "ch"},
                                  {"nodetype", "Premium"},
                                  {"settings", "s23"},
                                  {"bandwidth", 1024},
                                  {"bear", 0}}}},
                               {"quick_node", 22}};

struct LinesBackend : ::testing::Test, test::ConnectionRoot {
  LinesBackend() {
    auto& g = AppGlobals::get();
    // Clears what an earlier test left in the shared globals; it has to come before the addresses
    // below, or it would wipe them.
    g = AppGlobals{};
    g.currentApiHost = backend.url();
    g.resolver1 = test::deadHostUrl();
    g.resolver2 = test::deadHostUrl();
    session.setUser(test::user(2, 5000, 30));
    // Messages stay up for 5 s, so waitFor, which looks again after at most about 50 ms of event
    // handling, can catch their text.
    overlay->setMessageDuration(std::chrono::milliseconds(5000));
  }

  std::vector<std::string> groupOrder() const {
    std::vector<std::string> order;
    for (const NodeGroup& group : lines.groups)
      order.push_back(group.nodetype);
    return order;
  }

  BackendPeer backend;
};

TEST_F(LinesBackend, FirstShowOfAnEmptyStoreFetchesTheList) {
  backend.control(
      "/answer",
      {{"path", "/api_v2/node_list_chain_style"}, {"code", 0}, {"msg", "ok"}, {"data", kNodes}});
  navigator->go("/desktop_home");
  // Caught while the request is still under way; the tap check follows at once, before the event
  // loop can replace the overlay.
  ASSERT_TRUE(waitFor([this] { return overlay->text() == "Loading..."; }));
  EXPECT_TRUE(overlay->closesOnTap());
  ASSERT_TRUE(waitFor([this] { return !lines.groups.empty(); }));
  EXPECT_EQ(groupOrder(), (std::vector<std::string>{"Premium", "Asia"}));
  EXPECT_EQ(lines.groups[0].nodes.size(), 2u);
  ASSERT_TRUE(waitFor([this] { return overlay->kind() == Overlay::Kind::None; }));
  const auto requests = backend.requestsOf("/api_v2/node_list_chain_style");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["uid"], 10001);

  // Shown again with lines in the store: no second fetch.
  navigator->go("/settings");
  navigator->go("/desktop_home");
  // Gives an unwanted second request time to reach the backend; counted at once, the total would
  // be 1 either way.
  QTest::qWait(200);
  EXPECT_EQ(backend.requestsOf("/api_v2/node_list_chain_style").size(), 1u);
}

TEST_F(LinesBackend, AFailedRefreshKeepsTheListAndShowsNetworkErrorOnAMask) {
  lines.applyNodeList(NodeList{{test::sharedNode(1, "Tokyo 1", "Asia")}, {}, 1});
  navigator->go("/desktop_home");
  // The backend goes down only now. The store already had a line when the page opened, so the
  // click below is what sends the failing request.
  backend.control("/fault", {{"path", "/api_v2/node_list_chain_style"}, {"down", true}});
  auto* home = qobject_cast<DesktopHomePage*>(navigator->currentPage());
  home->refreshButton()->click();
  ASSERT_TRUE(waitFor([this] { return overlay->text() == "Network Error"; }));
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Error);
  EXPECT_TRUE(overlay->blocksInput());  // the dark mask
  EXPECT_TRUE(overlay->closesOnTap());
  EXPECT_EQ(groupOrder(), std::vector<std::string>{"Asia"});
}

TEST_F(LinesBackend, QuickConnectOpensTheServedQuickNode) {
  backend.control(
      "/answer",
      {{"path", "/api_v2/node_list_chain_style"}, {"code", 0}, {"msg", "ok"}, {"data", kNodes}});
  // Fills the store before the page opens, so the quick connect button is there on first show and
  // needs no wait.
  ASSERT_TRUE(test::run(refreshNodeList(lines, 10001)));
  navigator->go("/desktop_home");
  auto* home = qobject_cast<DesktopHomePage*>(navigator->currentPage());
  ASSERT_TRUE(home->quickConnectButton()->isVisible());
  home->quickConnectButton()->click();
  const auto target = connectTargetFrom(parseLocation(navigator->currentLocation()));
  ASSERT_TRUE(target);
  // std::get throws when the target holds another kind of line, so this checks the kind as well as
  // the id.
  EXPECT_EQ(std::get<SharedNode>(target->line).id, 22);
  ASSERT_TRUE(waitFor([this] { return !shell.calls.empty(); }));  // the page starts it
  EXPECT_EQ(shell.methods(), std::vector<std::string>{"start_system"});
}

}  // namespace
}  // namespace tarnix::ui
