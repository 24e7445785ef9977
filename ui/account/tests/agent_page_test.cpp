// The agent page against the test backend: its "loading" always closes when
// the request has ended, and only a report makes the page change.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "backend_peer.hpp"
#include "connection_fixture.hpp"
#include "ui/account/invite_page.hpp"
#include "ui/app/app_globals.hpp"

namespace tarnix::ui {
namespace {

// Each table row scripts the detail request, builds an AgentPage that begins loading in its
// constructor, waits for loadEnded and then compares the overlay and the report. Backend, root and
// globals are shared by the rows, so a row must leave nothing behind for the next.
TEST(AgentPage, LoadingAlwaysClosesAndOnlyAReportChangesThePage) {
  test::BackendPeer backend;
  test::ConnectionRoot root;
  auto& g = AppGlobals::get();
  // Clears what an earlier test in the same process left in the globals; the host must therefore
  // be set after it.
  g = AppGlobals{};
  g.currentApiHost = backend.url();
  UserRecord user;
  user.uid = 10001;
  user.agent = true;
  root.session.setUser(user);
  const struct {
    const char* name;
    nlohmann::json fault;   // null: none
    nlohmann::json answer;  // null: the backend's report
    bool report;
  } cases[] = {
      {"report", nullptr, nullptr, true},
      {"refused", nullptr, {{"code", 1006}, {"msg", "no"}}, false},
      {"server failure", {{"status", 500}}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.answer.is_null()) {
      nlohmann::json ask = c.answer;
      ask["path"] = "/api_v2/agent_detail";
      // Limits the scripted answer to one request, so it cannot reach the next row's page.
      ask["times"] = 1;
      backend.control("/answer", ask);
    }
    if (!c.fault.is_null()) {
      nlohmann::json ask = c.fault;
      ask["path"] = "/api_v2/agent_detail";
      ask["times"] = 1;
      backend.control("/fault", ask);
    }
    auto* page = new AgentPage(root.context, &root.window);
    EXPECT_EQ(root.overlay->text(), "loading");
    // The spy comes after the constructor, so the signal has to arrive through the event loop that
    // wait() runs; one emitted during construction would be missed and the wait would time out.
    QSignalSpy loaded(page, &AgentPage::loadEnded);
    ASSERT_TRUE(loaded.wait(20'000));
    EXPECT_EQ(root.overlay->kind(), Overlay::Kind::None);
    EXPECT_EQ(page->report().has_value(), c.report);
    if (c.report) {
      EXPECT_EQ(page->report()->report_count, 1u);
    }
    // Without this the window, given as the parent, would keep the page into the next row.
    delete page;
  }
}

}  // namespace
}  // namespace tarnix::ui
