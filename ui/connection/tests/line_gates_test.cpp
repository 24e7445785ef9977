// The checks before a line opens: which dialog each plan gets, and the
// location a passed check opens.
#include "ui/connection/line_gates.hpp"

#include <gtest/gtest.h>

#include <QPushButton>

#include "connection_fixture.hpp"
#include "ui/pages/alert_dialog.hpp"

namespace tarnix::ui {
namespace {

struct AccountCase {
  std::int64_t role;
  std::int64_t traffic;
  std::int64_t days;
  GateDialog dialog;
};

// The rules differ by role. Role 5 gets the share dialog when either traffic or days run out,
// roles 4 and 3 are tested for traffic and then for days, and role 2 for traffic alone. Roles 1
// and 6 pass even with nothing left.
TEST(LineGates, AccountGateByRoleTrafficAndDays) {
  const AccountCase cases[] = {
      {5, 100, 0, GateDialog::VipExpiredShare},
      {5, 0, 30, GateDialog::VipExpiredShare},
      {5, 1, 1, GateDialog::None},
      {4, 0, 0, GateDialog::TrafficUsedUp},  // traffic is tested first
      {4, 100, 0, GateDialog::VipExpired},
      {4, 100, 3, GateDialog::None},
      {3, 0, 0, GateDialog::PackageUsedUp},
      {3, 100, 0, GateDialog::VipExpired},
      {3, 1, 1, GateDialog::None},
      {2, 100, 0, GateDialog::None},  // days do not count for role 2
      {2, 0, 30, GateDialog::PackageUsedUp},
      {2, -5, 30, GateDialog::PackageUsedUp},
      {1, 0, 0, GateDialog::None},
      {6, 0, 0, GateDialog::None},
  };
  for (const AccountCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "role " << c.role << " traffic " << c.traffic << " days " << c.days);
    EXPECT_EQ(accountGate(test::user(c.role, c.traffic, c.days)), c.dialog);
  }
  // Without a user record there is nothing to test, so the gate lets the line through.
  EXPECT_EQ(accountGate(std::nullopt), GateDialog::None);
  // flow + pflow overflowing int64 is still plenty of traffic.
  UserRecord rich = test::user(3, std::numeric_limits<std::int64_t>::max(), 10);
  // A plain sum of the largest int64 and 10 would overflow and could come out negative, which
  // would look like used-up traffic. The expected None requires an addition that guards against
  // this.
  rich.pflow = 10;
  EXPECT_EQ(accountGate(rich), GateDialog::None);
}

// The remaining time is tested before the status: -3 with status 0 reports expiry, not repair.
// Status 2 passes, so a value other than 1 is not in itself a repair.
TEST(LineGates, SpecialLineGateExpiryBeforeRepair) {
  EXPECT_EQ(specialLineGate(test::specialLine(1, 5, 0)), GateDialog::LineUnderRepair);
  EXPECT_EQ(specialLineGate(test::specialLine(1, 0, 1)), GateDialog::LineExpired);
  EXPECT_EQ(specialLineGate(test::specialLine(1, -3, 0)), GateDialog::LineExpired);
  EXPECT_EQ(specialLineGate(test::specialLine(1, 1, 2)), GateDialog::None);
}

struct OpenLine : ::testing::Test, test::ConnectionRoot {
  AlertDialog* dialog() const { return test::openDialog(&window); }
};

TEST_F(OpenLine, PassedCheckOpensTheConnectPageWithTheSameRecord) {
  // The name and settings contain plus, slash and equals signs, which a query string could alter.
  // Comparing the JSON of both records shows that every serialised field survives the round trip.
  SharedNode node = test::sharedNode(12, "Tokyo+/=1");
  node.settings = "a+b/c==";
  const std::string location = connectLocation(node);
  const RouteParams params = parseLocation(location);
  EXPECT_EQ(params.value("type"), "share");
  EXPECT_EQ(params.value("auto"), "true");
  EXPECT_EQ(location.find('+'), std::string::npos);  // percent-encoded
  const auto target = connectTargetFrom(params);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->autoStart);
  EXPECT_EQ(sharedNodeToJson(std::get<SharedNode>(target->line)), sharedNodeToJson(node));

  navigator->go("/desktop_home");
  // Zero days are deliberate: role 2 is checked for traffic only, so 100 is enough to pass.
  session.setUser(test::user(2, 100, 0));
  EXPECT_TRUE(openSharedLine(navigator->currentPage(), context, node));
  EXPECT_EQ(navigator->currentLocation(), location);
  EXPECT_EQ(navigator->depth(), 1);  // in place of the home page
}

TEST_F(OpenLine, FailedCheckShowsItsDialogWhoseButtonsLeadOn) {
  navigator->go("/desktop_home");
  // Role 5 with no traffic fails despite 30 days left.
  session.setUser(test::user(5, 0, 30));
  EXPECT_FALSE(openSharedLine(navigator->currentPage(), context, test::sharedNode(12, "Tokyo")));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), " Your Vip has expired");
  EXPECT_TRUE(dialog()->content().startsWith(" continue to use it, you can:\n 1. share"));
  ASSERT_EQ(dialog()->buttons().size(), 2);
  EXPECT_EQ(dialog()->buttons()[1]->text(), "Go Share");
  dialog()->buttons()[1]->click();
  // The invite page is pushed on top of the home page, so a pop returns there for the checks that
  // follow.
  EXPECT_EQ(navigator->stackLocations(),
            (std::vector<std::string>{"/desktop_home", "/invite_friend_page"}));
  navigator->pop();
  QCoreApplication::processEvents();

  // A special line is never checked against the account.
  EXPECT_TRUE(openSpecialLine(navigator->currentPage(), context, test::specialLine(4)));
  navigator->go("/desktop_home");
  // Five remaining with status 0 is the repair case: a single button and no body text.
  EXPECT_FALSE(openSpecialLine(navigator->currentPage(), context, test::specialLine(4, 5, 0)));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->buttons().size(), 1);
  EXPECT_TRUE(dialog()->content().isEmpty());
  // Tapping outside must not navigate anywhere.
  dialog()->tapOutside();
  EXPECT_EQ(navigator->currentLocation(), "/desktop_home");
}

}  // namespace
}  // namespace tarnix::ui
