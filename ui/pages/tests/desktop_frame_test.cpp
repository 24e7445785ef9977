/*
 * Checks the frame around desktop pages: the menu entries a user gets, where a click on them
 * leads, which tiles and groups the location marks, and when the menu is docked or slides in as a
 * drawer. The fixture runs a real navigator over the app's own route table with each page swapped
 * for a bare frame, so a test changes the session or the location and then reads the menu of the
 * page on top. The status block and top bar tests hand their data over directly, without the
 * navigator.
 */
#include "ui/pages/desktop_frame.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include "root_state.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/side_nav_menu.hpp"
#include "ui/pages/user_status_block.hpp"

namespace tarnix::ui {
namespace {

UserRecord userWith(std::int64_t role, std::string email = {}) {
  UserRecord user;
  user.uid = 1;
  user.user_name = "u100";
  user.nick_name = "Nick";
  user.email = std::move(email);
  user.role = role;
  // 1,536,000 K is exactly one and a half times 1,024,000 K, the size that counts as 1G, so the
  // half rounds up and shows as "2G".
  user.flow = 1'536'000;
  user.pflow = 0;
  user.time = 5;
  return user;
}

// A navigator whose pages are all desktop frames; the frame's route is the
// location's path, except on "/agreement", whose page gives none.
struct FrameFixture : ::testing::Test, TestRootState {
  Navigator navigator{context, framedRoutes(), {}};

  FrameFixture() {
    navigator.resize(1000, 700);
    navigator.show();
  }
  // The opener is set through a free function and would stay set after the fixture, while the
  // test's lambda refers to a local counter, so it is cleared after each test.
  ~FrameFixture() override { setCancelAccountOpener({}); }

  static RouteTable framedRoutes() {
    RouteTable table = buildAppRoutes();
    for (Route& route : table.routes) {
      // Paths and their order stay those of the app; only the builder changes.
      route.build = [path = route.path](PageContext& context, const RouteParams&) {
        std::optional<std::string> frameRoute;
        if (path != "/agreement") frameRoute = path;
        return new DesktopFrame(context, new QLabel(QString::fromStdString(path)), nullptr,
                                frameRoute);
      };
    }
    return table;
  }

  // Looks the frame up anew on each call, because navigation replaces the page and a pointer kept
  // across go() would belong to the old one.
  DesktopFrame* frame() const {
    auto* page = navigator.currentPage();
    if (auto* frame = qobject_cast<DesktopFrame*>(page)) return frame;
    return page->findChild<DesktopFrame*>();
  }
  SideNavMenu* menu() const { return frame()->menu(); }
  QStringList labels() const {
    QStringList out;
    for (MenuTile* tile : menu()->tiles())
      out << tile->label();
    return out;
  }
  QStringList selected() const {
    QStringList out;
    for (MenuTile* tile : menu()->tiles()) {
      if (tile->selected()) out << tile->label();
    }
    return out;
  }
};

// One page stays open while only the session changes, so each case tests a rebuild of a live menu.
// Role 2 adds "Static & Exclusive", role 4 adds "Cancle Account", and an e-mail turns "Bind
// Account" into "Change Email". The lists are compared whole, order included.
TEST_F(FrameFixture, EntriesFollowTheRoleAndTheEmail) {
  const QStringList common{"VIP Package", "Work Order", "Announcement",
                           "profit",      "Coupon",     "Invite Friend"};
  const QStringList platform{"Common Issue", "User Agreement", "PrivacyPolicy", "About Us"};
  struct Case {
    std::optional<UserRecord> user;
    QStringList expected;
  };
  const Case cases[] = {
      {std::nullopt, QStringList{"Home"} + common +
                         QStringList{"Bind Account", "Change Password", "Change Nike Name"} +
                         platform},
      {userWith(2), QStringList{"Home", "Static & Exclusive"} + common +
                        QStringList{"Bind Account", "Change Password", "Change Nike Name"} +
                        platform},
      {userWith(4, "a@b.c"),
       QStringList{"Home"} + common +
           QStringList{"Change Email", "Change Password", "Change Nike Name", "Cancle Account"} +
           platform},
  };
  navigator.go("/market");
  for (const Case& c : cases) {
    session.setUser(c.user);  // the menu rebuilds on the session's change
    EXPECT_EQ(labels(), c.expected) << (c.user ? c.user->role : -1);
  }
}

TEST_F(FrameFixture, EveryEntryGoesToItsRoute) {
  // Role 2 leaves out "Cancle Account", which opens a dialog instead of a route and would fail the
  // check below.
  session.setUser(userWith(2));
  navigator.go("/market");
  const QStringList all = labels();
  for (const QString& label : all) {
    SCOPED_TRACE(label.toStdString());
    navigator.go("/market");
    // A second page makes the stack two deep, so the final check can tell a go, which leaves one
    // page, from a push, which would leave three.
    navigator.push("/coupon_page");
    for (const std::string_view group : {"profit", "My Account", "platform"}) {
      menu()->setGroupExpanded(group, true);
    }
    MenuTile* tile = menu()->tileLabeled(label);
    ASSERT_NE(tile, nullptr);
    // Copied before the click, because the click replaces the page and the deletes flushed below
    // destroy the tile with it.
    const std::string route = tile->route();
    QTest::mouseClick(tile, Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The menu goes: the stack is the one page of the entry's route.
    EXPECT_EQ(navigator.stackLocations(),
              std::vector<std::string>{route == "/home" ? "/desktop_home" : route});
  }
}

TEST_F(FrameFixture, CancelAccountOpensItsDialogAndNeverNavigates) {
  int opened = 0;
  setCancelAccountOpener([&opened](PageContext&, QWidget*) { ++opened; });
  session.setUser(userWith(4));
  navigator.go("/market");
  menu()->tileLabeled("Cancle Account")->click();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(navigator.currentLocation(), "/market");
}

TEST_F(FrameFixture, TheCurrentRouteSelectsTilesAndOpensTheirGroup) {
  session.setUser(userWith(4));
  struct Case {
    std::string location;
    QStringList selected;
    std::string openGroup;  // "" when none is open
  };
  const Case cases[] = {
      {"/work_order_list", {"Work Order"}, ""},
      {"/work_order_create", {}, ""},
      {"/agreement", {"User Agreement"}, "platform"},       // the navigator's location decides
      {"/no_such_page", {"Cancle Account"}, "My Account"},  // the not-found page's "/404"
      {"/coupon_page", {"Coupon"}, "profit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // Each go() builds a new frame, so the group opened for one case has to be closed again in the
    // next. The user's role 4 is what brings in the "Cancle Account" tile.
    navigator.go(c.location);
    EXPECT_EQ(selected(), c.selected);
    for (const std::string_view group : {"profit", "My Account", "platform"}) {
      EXPECT_EQ(menu()->groupExpanded(group), group == c.openGroup) << group;
    }
  }
}

TEST_F(FrameFixture, ARebuildKeepsTheGroupsTheUserOpenedOrClosed) {
  session.setUser(userWith(3));
  navigator.go("/coupon_page");
  ASSERT_TRUE(menu()->groupExpanded("profit"));
  // The route opened "profit" by itself; closing it by hand must win over the route when the menu
  // is rebuilt.
  menu()->setGroupExpanded("profit", false);
  menu()->setGroupExpanded("platform", true);
  session.setUser(userWith(3, "new@mail.example"));
  EXPECT_FALSE(menu()->groupExpanded("profit"));
  EXPECT_TRUE(menu()->groupExpanded("platform"));
  // The changed entry proves that the menu was rebuilt; without it the group checks would also
  // pass on an untouched menu.
  EXPECT_TRUE(labels().contains("Change Email"));
  EXPECT_FALSE(labels().contains("Bind Account"));
}

// The first line is the e-mail, the nick name or the user name, whichever is filled first in that
// order. Roles 2, 3 and 4 get the two traffic lines, but only 3 and 4 an expiry line; role 5 gets
// a notice and role 1 nothing more.
TEST(UserStatusBlock, LinesByRole) {
  UserStatusBlock block(AppLocalizationsEn::instance());
  struct Case {
    UserRecord user;
    QStringList lines;
  };
  UserRecord noMail = userWith(3);
  noMail.time = 0;
  UserRecord bare = userWith(4);
  bare.nick_name.clear();
  bare.flow = 0;
  // One K short of half of 1,024,000 K, so it rounds down to 0G.
  bare.pflow = 511'999;
  bare.time = -1;
  const Case cases[] = {
      {userWith(2, "a@b.c"), {"a@b.c", "Remain :1536000K (2G)", "traffic packets :0K (0G)"}},
      {noMail,
       {"Nick", "Remain :1536000K (2G)", "traffic packets :0K (0G)", "Your Vip has expired"}},
      {userWith(4),
       {"Nick", "Remain :1536000K (2G)", "traffic packets :0K (0G)",
        "vip still has:5 days to expire"}},
      {bare, {"u100", "Remain :0K (0G)", "traffic packets :511999K (0G)", "Your Vip has expired"}},
      {userWith(5), {"Nick", "Account Limited"}},
      {userWith(1), {"Nick"}},
  };
  for (const Case& c : cases) {
    block.showUser(c.user);
    EXPECT_EQ(block.shownLines(), c.lines) << c.user.role;
  }
  block.showUser(std::nullopt);
  EXPECT_TRUE(block.shownLines().isEmpty());

  EXPECT_EQ(roundedGigabytes(512'000), 1);  // a half rounds away from zero
  EXPECT_EQ(roundedGigabytes(-512'000), -1);
  EXPECT_EQ(roundedGigabytes(1'535'999), 1);
}

TEST(UserStatusBlock, ChineseTexts) {
  UserStatusBlock block(AppLocalizationsZh::instance());
  block.showUser(userWith(4));
  EXPECT_EQ(block.shownLines(),
            (QStringList{"Nick", "剩余流量 :1536000K (2G)", "流量包 :0K (0G)", "vip将在:5天到期"}));
}

TEST_F(FrameFixture, TheMenuIsDockedAbove640AndADrawerAtOrBelow) {
  navigator.go("/market");
  navigator.resize(641, 500);
  EXPECT_TRUE(frame()->docked());
  EXPECT_TRUE(menu()->isVisible());
  EXPECT_EQ(menu()->width(), 240);
  // Docked, the menu takes space from the body, which starts where the menu's 240 pixels end; as a
  // drawer it lies over the body, which then starts at 0.
  EXPECT_EQ(frame()->body()->mapTo(frame(), QPoint(0, 0)).x(), 240);

  navigator.resize(640, 500);
  EXPECT_FALSE(frame()->docked());
  EXPECT_FALSE(menu()->isVisible());
  EXPECT_EQ(frame()->body()->mapTo(frame(), QPoint(0, 0)).x(), 0);

  // A drag from the left edge pulls the drawer in; a tap beside it closes it.
  auto* edge = frame()->findChild<QWidget*>("drawerEdge");
  ASSERT_NE(edge, nullptr);
  // A pull from x 2 to x 60 is enough, far less than the menu's 240 pixels, and the drawer must
  // count as open at once, since nothing waits here.
  QTest::mousePress(edge, Qt::LeftButton, {}, QPoint(2, 200));
  QTest::mouseMove(edge, QPoint(60, 200));
  QTest::mouseRelease(edge, Qt::LeftButton, {}, QPoint(60, 200));
  EXPECT_TRUE(frame()->drawerOpen());
  EXPECT_TRUE(menu()->isVisible());
  EXPECT_EQ(menu()->width(), 240);
  auto* scrim = frame()->findChild<QWidget*>("drawerScrim");
  // x 500 lies to the right of the drawer's 240 pixels, so the tap lands on the scrim.
  QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(500, 200));
  EXPECT_FALSE(frame()->drawerOpen());
  EXPECT_FALSE(menu()->isVisible());

  navigator.resize(900, 500);  // widening docks the menu again
  EXPECT_TRUE(frame()->docked());
  EXPECT_TRUE(menu()->isVisible());
}

TEST_F(FrameFixture, TopBarCarriesTheProductHeaderAndPushesActionsRight) {
  auto* body = new QLabel("body");
  auto* action = new QLabel("action");
  // The frame has no parent, so the test deletes it; the body and the bar become its children and
  // go with it.
  auto* frame = new DesktopFrame(context, body, new FrameTopBar(context.texts, nullptr, {action}),
                                 std::string("/market"));
  frame->resize(1000, 600);
  frame->show();
  EXPECT_EQ(frame->topBar()->height(), FrameTopBar::kHeight);
  EXPECT_EQ(frame->topBar()->productLabel()->text(), "tarnix");
  EXPECT_EQ(body->mapTo(frame, QPoint(0, 0)).y(), FrameTopBar::kHeight);
  EXPECT_GT(action->mapTo(frame->topBar(), QPoint(0, 0)).x(), frame->topBar()->width() / 2);
  EXPECT_FALSE(frame->findChild<QLabel*>("productImage")->pixmap().isNull());
  delete frame;

  EXPECT_EQ(productName(AppLocalizationsZh::instance()), "TarNix");
  // No top bar: the body starts at the top.
  auto* bare = new DesktopFrame(context, new QLabel("b"), nullptr, std::string("/market"));
  bare->resize(1000, 600);
  bare->show();
  EXPECT_EQ(bare->body()->mapTo(bare, QPoint(0, 0)).y(), 0);
  EXPECT_EQ(bare->findChild<FrameTopBar*>(), nullptr);
  delete bare;
}

}  // namespace
}  // namespace tarnix::ui
