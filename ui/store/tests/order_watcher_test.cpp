// The order watcher on a manual clock, with the backend's answers scripted
// per order: when it asks, what each status does, the 5-minute expiry, the
// limit of five orders, and the page's "Querying order" that follows it.
#include "ui/store/order_watcher.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWidget>
#include <map>

#include "backend_peer.hpp"
#include "root_state.hpp"
#include "ui/account/account_session.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/store/order_watch_listener.hpp"

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;

// What the backend answers for an order: a status, a code, or a failed call.
struct ScriptedAnswer {
  std::string status = "waiting";
  std::int64_t code = 0;
  bool fails = false;
};

struct OrderWatcherTest : ::testing::Test {
  ManualUiClock clock;
  std::map<std::string, ScriptedAnswer> answers;
  std::vector<std::string> asked;  // oids, in the order asked
  std::function<void(const std::string&)> whileAsking;
  int paidCalls = 0;
  QWidget root;
  Overlay overlay{&root};
  OrderWatcher watcher{clock, [this] { ++paidCalls; },
                       [this](std::int64_t, std::string oid) { return answer(std::move(oid)); }};

  OrderWatcherTest() { watcher.setOverlay(&overlay); }

  ApiTask<OrderStatus> answer(std::string oid) {
    asked.push_back(oid);
    if (whileAsking) whileAsking(oid);
    const ScriptedAnswer scripted = answers[oid];
    if (scripted.fails) co_return std::unexpected(BException::netErr);
    ApiResult<OrderStatus> result;
    result.code = scripted.code;
    if (scripted.code == 0) result.data = OrderStatus{scripted.status};
    co_return result;
  }

  std::vector<std::string> pendingOids() const {
    std::vector<std::string> oids;
    for (const PendingOrder& order : watcher.pending())
      oids.push_back(order.oid);
    return oids;
  }
};

TEST_F(OrderWatcherTest, AsksEveryFiveSecondsThenEveryTenAfterTwoQuietMinutes) {
  watcher.addWatchedOrder(7, "a");
  EXPECT_TRUE(watcher.polling());
  clock.advance(4999ms);
  EXPECT_TRUE(asked.empty());
  clock.advance(1ms);
  EXPECT_EQ(asked.size(), 1u);
  // Passes at 10 s ... 120 s; the pass at 120 s finds two quiet minutes.
  clock.advance(115s);
  EXPECT_EQ(asked.size(), 24u);
  clock.advance(9s);
  EXPECT_EQ(asked.size(), 24u);
  clock.advance(1s);
  EXPECT_EQ(asked.size(), 25u);  // 130 s
  // Adding the order again: one order still, five seconds again after the
  // pass already due.
  watcher.addWatchedOrder(7, "a");
  EXPECT_EQ(pendingOids(), std::vector<std::string>{"a"});
  clock.advance(10s);
  EXPECT_EQ(asked.size(), 26u);  // 140 s
  clock.advance(5s);
  EXPECT_EQ(asked.size(), 27u);  // 145 s
}

TEST_F(OrderWatcherTest, AnOrderNobodyEndsGoesFiveMinutesAfterItsLastAdd) {
  QSignalSpy changed(&watcher, &OrderWatcher::changed);
  watcher.addWatchedOrder(7, "a");
  clock.advance(300s);  // the pass at 300 s still asks
  const std::size_t askedUntilExpiry = asked.size();
  EXPECT_EQ(asked.back(), "a");
  EXPECT_EQ(changed.count(), 0);
  clock.advance(10s);
  EXPECT_EQ(asked.size(), askedUntilExpiry);
  EXPECT_TRUE(watcher.pending().empty());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(watcher.polling());
  EXPECT_EQ(clock.activeTimers(), 0u);
  // A new order starts a new loop.
  watcher.addWatchedOrder(7, "b");
  clock.advance(5s);
  EXPECT_EQ(asked.back(), "b");
}

TEST_F(OrderWatcherTest, EachStatusEndsTheOrderOrKeepsIt) {
  const struct {
    const char* name;
    ScriptedAnswer answer;
    bool ends;
    bool paid;
  } cases[] = {
      {"paid", {.status = "successed"}, true, true},
      {"canceled", {.status = "canceled"}, true, false},
      {"expired", {.status = "expired"}, true, false},
      {"failed", {.status = "failed"}, true, false},
      {"other case", {.status = "Successed"}, false, false},
      {"still open", {.status = "pending"}, false, false},
      {"refused", {.code = 1001}, false, false},
      {"network", {.fails = true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string oid = std::string("o-") + c.name;
    answers[oid] = c.answer;
    const std::int64_t paidBefore = watcher.paidCount();
    const int callsBefore = paidCalls;
    overlay.close();
    QSignalSpy changed(&watcher, &OrderWatcher::changed);
    watcher.addWatchedOrder(7, oid);
    clock.advance(5s);
    EXPECT_EQ(watcher.isPending(oid), !c.ends);
    EXPECT_EQ(changed.count(), c.ends ? 1 : 0);
    EXPECT_EQ(watcher.paidCount() - paidBefore, c.paid ? 1 : 0);
    EXPECT_EQ(paidCalls - callsBefore, c.paid ? 1 : 0);
    EXPECT_EQ(overlay.kind() == Overlay::Kind::Success && overlay.text() == "Pay Success!", c.paid);
    watcher.removeWatchedOrder(oid);
  }
}

TEST_F(OrderWatcherTest, ASixthOrderPushesOutTheFirstQuietly) {
  QSignalSpy changed(&watcher, &OrderWatcher::changed);
  for (const char* oid : {"o1", "o2", "o3", "o4", "o5", "o6"})
    watcher.addWatchedOrder(7, oid);
  EXPECT_EQ(pendingOids(), (std::vector<std::string>{"o2", "o3", "o4", "o5", "o6"}));
  EXPECT_EQ(changed.count(), 0);
  // One loop for all of them: each is asked once a pass, oldest first.
  clock.advance(5s);
  EXPECT_EQ(asked, (std::vector<std::string>{"o2", "o3", "o4", "o5", "o6"}));
}

TEST_F(OrderWatcherTest, AnOrderRemovedDuringAPassIsNotAskedInIt) {
  watcher.addWatchedOrder(7, "a");
  watcher.addWatchedOrder(7, "b");
  watcher.addWatchedOrder(7, "c");
  whileAsking = [this](const std::string& oid) {
    if (oid == "a") watcher.removeWatchedOrder("b");
  };
  clock.advance(5s);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "c"}));
}

struct QueryingOrderTest : OrderWatcherTest, TestRootState {
  QWidget* page = new QWidget(&root);
  int reloads = 0;
  OrderWatchListener* listener = new OrderWatchListener(page, context, [this] { ++reloads; });

  QueryingOrderTest() { context.overlay = &overlay; }

  bool showsQueryingOrder() const {
    return overlay.kind() == Overlay::Kind::Loading && overlay.text() == "Querying order";
  }
};

TEST_F(QueryingOrderTest, StaysWhileAnOrderIsPendingAndGivesWayToPaySuccess) {
  answers["a"].status = "canceled";
  watchOrder(*listener, watcher, 7, "a");
  watchOrder(*listener, watcher, 7, "b");
  EXPECT_TRUE(showsQueryingOrder());
  EXPECT_TRUE(overlay.closesOnTap());
  clock.advance(5s);  // "a" cancelled, "b" goes on
  EXPECT_TRUE(showsQueryingOrder());
  clock.advance(305s);  // "b" timed out in the pass at 310 s
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
  EXPECT_EQ(reloads, 0);

  answers["c"].status = "successed";
  watchOrder(*listener, watcher, 7, "c");
  clock.advance(5s);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Success);
  EXPECT_EQ(listener->seenPaidCount(), 1);
  EXPECT_EQ(reloads, 1);
}

TEST_F(QueryingOrderTest, LeavingThePageClosesItsOverlayButNotThePolling) {
  watchOrder(*listener, watcher, 7, "a");
  delete page;
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
  clock.advance(5s);
  EXPECT_EQ(asked, std::vector<std::string>{"a"});
}

// The paid order's user refresh runs without anyone awaiting it: a host
// that does not answer leaves the user as it was.
TEST(PaymentRefresh, AFailedRefreshKeepsTheUser) {
  AppGlobals::get() = AppGlobals{};
  AppGlobals::get().currentApiHost = test::deadHostUrl();
  SessionStore session;
  UserRecord user;
  user.uid = 7;
  user.time = 3;
  session.setUser(user);
  QSignalSpy changed(&session, &SessionStore::changed);
  test::run(refreshUserAfterPayment(session));
  EXPECT_EQ(changed.count(), 0);
  ASSERT_TRUE(session.user());
  EXPECT_EQ(session.user()->time, 3);
}

}  // namespace
}  // namespace tarnix::ui
