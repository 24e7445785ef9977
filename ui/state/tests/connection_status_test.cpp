/*
 * Tests the connection status model from the outside, with a faked shell at one end and the real
 * stores at the other. A table of cases plays events, waits and calls in order and compares the
 * final state, the number of change signals and the user's traffic. Separate tests cover pausing,
 * the stores, and the model being deleted while the shell still holds its sink. The last two test
 * the clocks themselves. Time in the model tests comes from the manual clock, so waits of several
 * seconds cost no real time.
 */
#include "ui/state/connection_status.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cctype>
#include <variant>

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;

// The shell's side of the two channels as the UI meets it: a listen replaces
// the sink, which the shell keeps until the next listen (also after the
// listener is gone); "stop" answers at once.
struct FakeShell {
  channel::Messenger messenger;
  std::unique_ptr<channel::EventSink> sink;
  int stops = 0;
  bool stop_fails = false;

  FakeShell() {
    channel::StreamHandler events;
    events.listen = [this](const std::optional<channel::ChannelValue>&,
                           std::unique_ptr<channel::EventSink> s) { sink = std::move(s); };
    events.cancel = [this](const std::optional<channel::ChannelValue>&) { sink.reset(); };
    messenger.set_stream_handler(std::string(channel::kEventChannel), std::move(events));
    messenger.set_method_handler(
        std::string(channel::kBridgeChannel),
        [this](const channel::MethodCall& call, std::unique_ptr<channel::MethodReply> reply) {
          if (call.method != "stop") return reply->not_implemented();
          // Counted before the answer is chosen, so a stop that fails is counted too; the case
          // "the stop fails" expects 1.
          ++stops;
          if (stop_fails) return reply->error("", "stop failed");
          reply->success(true);
        });
  }

  // Without a listener the event is dropped, not kept for later.
  void send(const channel::ChannelValue& event) {
    if (sink) sink->success(event);
  }
};

UserRecord userWith(std::int64_t flow, std::int64_t pflow) {
  UserRecord user;
  user.uid = 1;
  user.flow = flow;
  user.pflow = pflow;
  return user;
}

// The root as it creates the model: the stores' callbacks, a manual clock.
struct Root {
  // The order of the members matters: the bridge uses the shell's messenger, and the model is
  // built from everything above it. Being last, it is also destroyed first, while the stores and
  // the clock still exist.
  ManualUiClock clock;
  FakeShell shell;
  BridgeClient bridge{shell.messenger};
  LinesStore lines;
  SessionStore session;
  std::unique_ptr<ConnectionStatusModel> model = makeModel();

  // Kept apart from the member so that a test can put a second model on the same shell, stores and
  // clock.
  std::unique_ptr<ConnectionStatusModel> makeModel() {
    return std::make_unique<ConnectionStatusModel>(bridge, lineDelayCallback(lines),
                                                   sessionTrafficCallback(session), clock);
  }
};

// One text from the shell, which may hold several items.
struct Event {
  std::string text;
};
// Moves the manual clock, firing the timers that come due on the way.
struct Wait {
  std::chrono::milliseconds time;
};
// What the user interface asks of the model directly, without the shell.
enum class Call { StartConnecting, StartDisconnecting, Reset };
using Step = std::variant<Event, Wait, Call>;

struct Traffic {
  std::int64_t flow;
  std::int64_t pflow;
  bool operator==(const Traffic&) const = default;
};

// What the model shows after the steps.
struct Expect {
  TarnixStatus status;
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  std::int64_t run = 0;
  bool ticking = false;
  // Ticks of the run time count as well: "Started|" and then 2500 ms give one change for the start
  // and one each at 1 s and 2 s, so 3. In "disconnecting, no answer in 3 s" it is two events, one
  // call, three ticks and the fall-back, so 7.
  int changes = 0;  // how often the model told its listeners
};

// The user's traffic before and after (none: no one signed in) and how the
// shell answers "stop".
struct Account {
  // Sets up the user; the value after it is what the session has to hold at the end. With neither,
  // the test also proves that no user appeared.
  std::optional<Traffic> before;
  std::optional<Traffic> after;
  // How many stops the shell must have received, not how many it should answer.
  int stops = 0;
  bool stop_fails = false;
};

// A case that leaves out the account has no one signed in and expects no stop.
struct Case {
  const char* name;
  std::vector<Step> steps;
  Expect expect;
  Account account = {};
};

constexpr auto Idle = TarnixStatus::Idle;
constexpr auto Connecting = TarnixStatus::Connecting;
constexpr auto Connected = TarnixStatus::Connected;
constexpr auto DisConnecting = TarnixStatus::DisConnecting;

// Has to stay above the table, which copies it while static objects are set up; within one file
// that happens from top to bottom.
const std::string kSyncZero = "Sync id:1,flow:0,pflow:0|";

// clang-format off
const Case kCases[] = {
    // Start and end of the core, run time.
    {"started", {Event{"Started|"}},
     {Connected, 0, 0, 0, true, 1}},
    {"run time counts from the start", {Event{"Started|"}, Wait{2500ms}},
     {Connected, 0, 0, 2, true, 3}},
    {"started again restarts the run time",
     {Event{"Started|Flow id:1,rx:10,tx:20|"}, Wait{5000ms}, Event{"Started|"}, Wait{1000ms}},
     {Connected, 0, 0, 1, true, 9}},
    {"terminal stops the run time",
     {Event{"Started|"}, Wait{3000ms}, Event{"Terminal|"}, Wait{2000ms}},
     {Idle, 0, 0, 0, false, 5}},
    {"terminal, reset, started: the ticker runs again",
     {Event{"Terminal|"}, Call::Reset, Event{"Started|"}, Wait{2000ms}},
     {Connected, 0, 0, 2, true, 5}},
    {"alived takes its run time", {Event{"Alived:120|"}, Wait{1000ms}},
     {Connected, 0, 0, 121, true, 2}},
    {"alived with no run time", {Event{"Alived:0|"}},
     {Idle}},
    {"an unreadable alived drops the rest of its text", {Event{"Alived:x|Started|"}},
     {Idle}},
    {"an unreadable alived leaves later texts alone",
     {Event{"Alived:x|Started|"}, Event{"Started|Flow id:1,rx:2,tx:3|"}},
     {Connected, 2, 3, 0, true, 2}},

    // Traffic counters and the items of one text.
    {"flow", {Event{"Started|"}, Event{"Flow id:3,rx:1200,tx:800|"}},
     {Connected, 1200, 800, 0, true, 2}},
    {"items apply in order (flow then started)", {Event{"Flow id:3,rx:1200,tx:800|Started|"}},
     {Connected, 0, 0, 0, true, 2}},
    {"a malformed flow changes nothing",
     {Event{"Started|Flow id:1,rx:5,tx:6|Flow id:1,tx:9,rx:8|Flow id:1,rx:x,tx:1|Flow rx:7|"}},
     {Connected, 5, 6, 0, true, 2}},
    {"the service's other lines change nothing",
     {Event{"Connected|"}, Event{"CHANGE_LINE_s_3|"}, Event{"Tracking:{scope:\"a\",value:\"b\"}|"},
      Event{""}, Event{"|||"}},
     {Idle}},

    // The timed fall-backs, firing or made void by a later change.
    {"connecting, just before the limit", {Call::StartConnecting, Wait{5999ms}},
     {Connecting, 0, 0, 0, false, 1}},
    {"connecting, no answer in 6 s", {Call::StartConnecting, Wait{6000ms}},
     {Idle, 0, 0, 0, false, 2}},
    {"connecting, started in time",
     {Call::StartConnecting, Wait{3000ms}, Event{"Started|"}, Wait{4000ms}},
     {Connected, 0, 0, 4, true, 6}},
    {"a second start gets the whole 6 s",
     {Call::StartConnecting, Wait{2000ms}, Event{"Terminal|"}, Wait{2000ms},
      Call::StartConnecting, Wait{2000ms}},
     {Connecting, 0, 0, 0, false, 3}},
    {"a second start gets no more than 6 s",
     {Call::StartConnecting, Wait{2000ms}, Event{"Terminal|"}, Wait{2000ms},
      Call::StartConnecting, Wait{6000ms}},
     {Idle, 0, 0, 0, false, 4}},
    {"disconnecting, just before the limit", {Call::StartDisconnecting, Wait{2999ms}},
     {DisConnecting, 0, 0, 0, false, 1}},
    {"disconnecting, no answer in 3 s",
     {Event{"Started|Flow id:1,rx:5,tx:6|"}, Call::StartDisconnecting, Wait{3000ms}},
     {Idle, 0, 0, 0, false, 7}},
    {"disconnecting, terminal in time, then a new start",
     {Event{"Started|"}, Call::StartDisconnecting, Wait{500ms}, Event{"Terminal|"}, Wait{500ms},
      Call::StartConnecting, Wait{2500ms}},
     {Connecting, 0, 0, 0, false, 4}},

    // The user's traffic from Sync items.
    {"used up while connected: stop, then disconnecting", {Event{"Started|"}, Event{kSyncZero}},
     {DisConnecting, 0, 0, 0, true, 2}, {Traffic{1000, 500}, Traffic{0, 0}, 1}},
    {"used up while connected, no terminal: idle after 3 s",
     {Event{"Started|"}, Event{kSyncZero}, Wait{3000ms}},
     {Idle, 0, 0, 0, false, 6}, {Traffic{1000, 500}, Traffic{0, 0}, 1}},
    {"used up while idle: only the traffic", {Event{kSyncZero}},
     {Idle}, {Traffic{1000, 500}, Traffic{0, 0}}},
    {"one K left: no stop", {Event{"Started|Sync id:1,flow:1,pflow:0|"}},
     {Connected, 0, 0, 0, true, 1}, {Traffic{1000, 500}, Traffic{1, 0}}},
    {"traffic never rises through events", {Event{"Started|Sync id:1,flow:500,pflow:600|"}},
     {Connected, 0, 0, 0, true, 1}, {Traffic{400, 600}, Traffic{400, 600}}},
    {"no one signed in", {Event{"Started|"}, Event{kSyncZero}},
     {Connected, 0, 0, 0, true, 1}},
    {"the stop fails: nothing more", {Event{"Started|"}, Event{kSyncZero}},
     {Connected, 0, 0, 0, true, 1}, {Traffic{10, 0}, Traffic{0, 0}, 1, true}},
    {"malformed syncs change nothing",
     {Event{"Started|Sync id:1,flow:x,pflow:0|Sync id:1,pflow:0,flow:0|Sync id:1,flow:0|"
            "Sync id:1,flow:9223372036854775807,pflow:1|"}},
     {Connected, 0, 0, 0, true, 1}, {Traffic{10, 0}, Traffic{10, 0}}},
};
// clang-format on

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Each case gets a fresh Root, so nothing carries over from one row of the table to the next.
class StatusFromEvents : public ::testing::TestWithParam<Case> {};

TEST_P(StatusFromEvents, GivesTheStateCountersAndFallBacks) {
  const Case& c = GetParam();
  Root root;
  // Signed in before any event, so that Sync items find a user to apply to.
  if (const auto& before = c.account.before)
    root.session.setUser(userWith(before->flow, before->pflow));
  root.shell.stop_fails = c.account.stop_fails;
  ConnectionStatusModel& model = *root.model;
  // The model starts paused and would hold the texts back. The spy comes after this call, so it
  // counts only what the steps cause.
  model.resumeCoreEvents();
  QSignalSpy changed(&model, &ConnectionStatusModel::changed);

  // A step holds exactly one of the three kinds, so just one of these branches runs for it.
  for (const Step& step : c.steps) {
    if (const auto* event = std::get_if<Event>(&step)) root.shell.send(event->text);
    if (const auto* wait = std::get_if<Wait>(&step)) root.clock.advance(wait->time);
    if (const auto* call = std::get_if<Call>(&step)) {
      switch (*call) {
        case Call::StartConnecting:
          model.startConnecting();
          break;
        case Call::StartDisconnecting:
          model.startDisconnecting();
          break;
        case Call::Reset:
          model.resetConnectionStatus();
          break;
      }
    }
  }

  EXPECT_EQ(model.status(), c.expect.status);
  EXPECT_EQ(model.rx(), c.expect.rx);
  EXPECT_EQ(model.tx(), c.expect.tx);
  EXPECT_EQ(model.runSeconds(), c.expect.run);
  EXPECT_EQ(model.tickerRunning(), c.expect.ticking);
  // Catches what the final state cannot show, such as a signal sent for an item that changed
  // nothing.
  EXPECT_EQ(changed.count(), c.expect.changes);
  EXPECT_EQ(root.shell.stops, c.account.stops);
  const auto& user = root.session.user();
  // Compares as optionals, so a user who is missing or one who should not be there fails as well
  // as wrong numbers.
  EXPECT_EQ(user ? std::optional(Traffic{user->flow, user->pflow}) : std::nullopt, c.account.after);
}

// Test names may hold only letters, digits and underscores and must be unique, so two cases must
// not differ in punctuation or spacing alone.
INSTANTIATE_TEST_SUITE_P(Sequences, StatusFromEvents, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // "a second start gets ..." -> "ASecondStartGets..."
                           std::string name;
                           bool upper = true;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(*p))) {
                               upper = true;
                             } else {
                               // A digit passes through toupper unchanged: "connecting, no answer
                               // in 6 s" becomes "ConnectingNoAnswerIn6S".
                               name += upper ? static_cast<char>(std::toupper(*p)) : *p;
                               upper = false;
                             }
                           }
                           return name;
                         });

// Texts sent before the resume must be held and not lost, and later applied in the order they
// came.
TEST(ConnectionStatus, TextsWaitUntilResumedAndArriveInOrder) {
  Root root;
  ConnectionStatusModel& model = *root.model;
  EXPECT_TRUE(model.coreEventsPaused());
  root.shell.send("Started|");
  root.shell.send(channel::ChannelValue(std::int64_t{7}));  // not a text: never an event
  root.shell.send("Flow id:1,rx:4,tx:5|");
  EXPECT_EQ(model.status(), Idle);

  // Set up before the resume, so the signals of the held texts are counted: one for Started and
  // one for Flow.
  QSignalSpy changed(&model, &ConnectionStatusModel::changed);
  model.resumeCoreEvents();
  EXPECT_EQ(model.status(), Connected);
  EXPECT_EQ(model.rx(), 4);
  EXPECT_EQ(changed.count(), 2);

  model.resumeCoreEvents();  // already flowing
  root.shell.send("Terminal|");
  EXPECT_EQ(model.status(), Idle);
  // One more than before: a second resume must neither replay the held texts nor make later ones
  // apply twice.
  EXPECT_EQ(changed.count(), 3);
}

TEST(ConnectionStatus, PingsAndSyncsReachTheStores) {
  Root root;
  root.model->resumeCoreEvents();
  root.session.setUser(userWith(2000, 100));
  QSignalSpy linesChanged(&root.lines, &LinesStore::delayChanged);
  QSignalSpy sessionChanged(&root.session, &SessionStore::changed);

  // Five items, of which three can be read. The fourth has no number for its delay and the fifth
  // has no tag key.
  root.shell.send(
      "Ping tag:s_12,delay:85|Ping tag: p_3 ,delay:-1|Ping tag:s_12,delay:40|"
      "Ping tag:s_9,delay:x|Ping s_9,delay:3|");
  // The later delay replaces the earlier one of the same tag, 85 by 40, and " p_3 " is stored
  // without its blanks.
  EXPECT_EQ(root.lines.delays, (std::map<std::string, std::int64_t>{{"p_3", -1}, {"s_12", 40}}));
  // One signal for each readable ping, although only two tags remain.
  EXPECT_EQ(linesChanged.count(), 3);

  // Lowers flow from 2000 to 1500 and leaves pflow at 100, which has to give a single session
  // signal.
  root.shell.send("Sync id:1,flow:1500,pflow:100|");
  EXPECT_EQ(root.session.user()->flow, 1500);
  EXPECT_EQ(sessionChanged.count(), 1);
  // Neither pings nor syncs count as a sign that the core is connected.
  EXPECT_EQ(root.model->status(), Idle);
}

// The shell may still send through a sink whose model is gone; such texts must have no effect and
// must not reach the stores.
TEST(ConnectionStatus, TheShellsSinkOutlivesTheModelHarmlessly) {
  Root root;
  root.model->resumeCoreEvents();
  root.model->startConnecting();
  root.shell.send("Started|");
  // Started does not remove the check set by startConnecting; it stays active and has nothing to
  // do once it fires.
  EXPECT_EQ(root.clock.activeTimers(), 2u);  // the ticker and the 6 s check

  root.model.reset();
  EXPECT_EQ(root.clock.activeTimers(), 0u);  // its timers went with it
  root.shell.send("Terminal|Ping tag:s_1,delay:5|");
  // Longer than the 6 s check and many ticks, so a timer left behind would fire here into the
  // deleted model.
  root.clock.advance(10s);
  EXPECT_TRUE(root.lines.delays.empty());

  // A new model takes the channel over.
  root.model = root.makeModel();
  root.model->resumeCoreEvents();
  root.shell.send("Started|");
  EXPECT_EQ(root.model->status(), Connected);
}

// The model has to notice, after each signal it sends, that a listener may have deleted it.
TEST(ConnectionStatus, AListenerMayDeleteTheModelWhileATextIsApplied) {
  Root root;
  root.model->resumeCoreEvents();
  // Deletes the sender from inside its own signal, the hardest moment for it.
  QObject::connect(root.model.get(), &ConnectionStatusModel::changed, root.model.get(),
                   [&root] { root.model.reset(); });
  // Started triggers the deletion, and the ping behind it in the same text must then be dropped,
  // which the empty delays show.
  root.shell.send("Started|Ping tag:s_1,delay:5|");
  EXPECT_EQ(root.model, nullptr);
  EXPECT_TRUE(root.lines.delays.empty());
}

// The request is only stored for later reading: setting it sends no change signal, so listeners
// are not told of it.
TEST(ConnectionStatus, KeepsTheConnectPagesLine) {
  Root root;
  QSignalSpy changed(root.model.get(), &ConnectionStatusModel::changed);
  ConnectRequest request;
  request.id = 12;
  request.tag = "s_12";
  root.model->setCurrentRequest(request);
  EXPECT_EQ(root.model->currentRequest()->tag, "s_12");
  EXPECT_EQ(changed.count(), 0);
}

// Covers the order of firing, the time seen by each slot, timers started by slots, and owners that
// go away.
TEST(ManualUiClock, FiresDueTimeoutsInTimeOrderEachAtItsMoment) {
  ManualUiClock clock;
  QObject owner;
  std::vector<std::pair<std::string, std::int64_t>> fired;
  // Moments are recorded relative to this, so the test does not depend on where the manual clock
  // begins.
  const auto start = clock.now();
  const auto record = [&](std::string name) {
    fired.emplace_back(
        std::move(name),
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  };
  // Creating a timer does not start it; the order of the start calls below is what settles ties.
  UiTimer* tick = clock.createTimer(&owner, 100ms, false);
  UiTimer* late = clock.createTimer(&owner, 250ms, true);
  UiTimer* chained = clock.createTimer(&owner, 30ms, true);
  QObject::connect(tick, &UiTimer::timeout, [&] { record("tick"); });
  QObject::connect(chained, &UiTimer::timeout, [&] { record("chained"); });
  QObject::connect(late, &UiTimer::timeout, [&] {
    record("late");
    chained->start();  // due within the same advance
  });
  tick->start();
  late->start();
  {
    // Destroyed at the end of this block, before its 50 ms are over, so "gone" must not show up in
    // the list.
    QObject gone;
    clock.singleShot(&gone, 50ms, [&] { record("gone"); });
  }
  // Due at 200 together with the second tick. It was started after the tick, so it has to come
  // second.
  clock.singleShot(&owner, 200ms, [&] { record("shot"); });

  // The chained timer starts at 250 and is due at 280, still inside this step. The tick at exactly
  // 300 fires too, because the end of the step is included.
  clock.advance(300ms);
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"tick", 100}, {"tick", 200}, {"shot", 200}, {"late", 250}, {"chained", 280}, {"tick", 300}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(clock.now() - start, 300ms);
  EXPECT_FALSE(late->isActive());
  EXPECT_TRUE(tick->isActive());

  // Restarted at 300 the timer is due at 400. The step of 99 ms ends at 399, so nothing fires, and
  // after the stop the next second brings nothing either.
  tick->start();  // a restart moves the next timeout
  clock.advance(99ms);
  tick->stop();
  clock.advance(1s);
  EXPECT_EQ(fired.size(), expected.size());
}

// Uses real time, so its limits are loose: up to 5 s for the timer to fire, and a few milliseconds
// of tolerance for firing early.
TEST(SystemUiClock, FiresOnTheEventLoopAndNotIntoAGoneOwner) {
  UiClock& clock = systemUiClock();
  const auto start = clock.now();
  bool fired = false;
  bool fired_gone = false;
  QObject owner;
  auto* gone = new QObject;
  clock.singleShot(&owner, 20ms, [&] { fired = true; });
  // Due before the other timer, so by the time that one has fired this one would have run as well
  // if deleting its owner had not removed it.
  clock.singleShot(gone, 10ms, [&] { fired_gone = true; });
  delete gone;
  EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000));
  EXPECT_GE(clock.now() - start, 15ms);  // not (much) before its time
  // Gives a late timer of the deleted owner another chance to show itself before the check.
  QTest::qWait(20);
  EXPECT_FALSE(fired_gone);
}

}  // namespace
}  // namespace tarnix::ui
