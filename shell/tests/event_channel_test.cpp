/*
 * Follows event lines from on_native_event to the sink that the UI registered. With a sink in
 * place a call merely posts the line; it arrives when the UI thread runs its Qt queue, so the
 * tests pump that queue before they look at the lines. Listening also hands on_native_event to the
 * fake library, and the burst test calls it from a second thread through that pointer. The
 * Received records are fixture members, so that they outlive the window and its sinks.
 */
#include "shell/event_channel.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_calls.hpp"
#include "shell/main_window.hpp"

namespace tarnix::shell::test {
namespace {

// What one listener received, and whether it was on the UI thread.
struct Received {
  std::vector<std::string> lines;
  bool all_on_ui_thread = true;
  bool sink_destroyed = false;
};

class RecordingSink : public channel::EventSink {
 public:
  explicit RecordingSink(Received& r) : r_(r) {}
  ~RecordingSink() override { r_.sink_destroyed = true; }
  void success(const channel::ChannelValue& event) override {
    // The flag is never set back to true, so one check at the end covers every line received.
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
      r_.all_on_ui_thread = false;
    const auto* text = event.get<std::string>();
    // An event of another type is recorded too, so that it upsets the count and the order instead
    // of vanishing.
    r_.lines.push_back(text ? *text : "<not a text>");
  }

 private:
  Received& r_;
};

class EventChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    window_ = std::make_unique<MainWindow>(fake_calls(), std::vector<std::string>{}, plain_view);
    ASSERT_TRUE(window_->create(kWindowTitle, kWindowOrigin, kWindowSize));
  }

  bool listen(Received& r) {
    return window_->messenger().listen(channel::kEventChannel, std::make_unique<RecordingSink>(r));
  }

  // Runs the UI thread's queue until `r` holds `n` lines (bounded).
  static void pump_until(const Received& r, std::size_t n) {
    QElapsedTimer timer;
    timer.start();
    // After 10 seconds this returns with fewer lines than asked for, so callers must still check
    // what arrived.
    while (r.lines.size() < n && timer.elapsed() < 10'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }

  // Before the window: the sink it may still hold at the end writes into them.
  Received r_, other_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(EventChannel, LinesBeforeTheUiListensAreDroppedNotReplayed) {
  ::testing::internal::CaptureStdout();
  on_native_event("Started|");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "out msg in native ,there no sink ,do nothing\n");
  Received& r = r_;
  ASSERT_TRUE(listen(r));
  on_native_event("Terminal|");
  pump_until(r, 1);
  // pump_until stops at the first line; one more pass gives a wrongly replayed line the chance to
  // show up.
  QCoreApplication::processEvents();
  EXPECT_EQ(r.lines, std::vector<std::string>{"Terminal|"});
}

TEST_F(EventChannel, ABurstFromTheLibrarysThreadArrivesWholeInOrderOnTheUiThread) {
  Received& r = r_;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(listen(r));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "eventchannel native on_listen \n");
  // The thread below calls through this pointer, so the test must end here if it was not
  // registered.
  ASSERT_EQ(fake().listener, &on_native_event);

  constexpr int kLines = 20'000;
  std::thread library([] {
    // The text is a temporary that dies when the call returns, long before the UI thread handles
    // the line, so the callee has to copy it.
    for (int i = 0; i < kLines; ++i)
      fake().listener(("Flow id:" + std::to_string(i) + "|").c_str());
    // Bytes above 0x7F and an empty line pass unchanged.
    fake().listener("Error|\xE4\xB8\xAD\xFF");
    fake().listener("");
  });
  // The UI thread does not run its queue while it waits here, so all 20,002 lines are pending at
  // once and none may be lost or merged.
  library.join();
  pump_until(r, kLines + 2);
  ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(kLines + 2));
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(r.lines[i], "Flow id:" + std::to_string(i) + "|") << i;
  EXPECT_EQ(r.lines[kLines], "Error|\xE4\xB8\xAD\xFF");
  EXPECT_EQ(r.lines[kLines + 1], "");
  EXPECT_TRUE(r.all_on_ui_thread);
}

TEST_F(EventChannel, ASecondListenReplacesTheSinkAndRegistersAgain) {
  Received& first = r_;
  Received& second = other_;
  ASSERT_TRUE(listen(first));
  ASSERT_TRUE(listen(second));
  EXPECT_TRUE(first.sink_destroyed);
  EXPECT_EQ(std::count(fake().log.begin(), fake().log.end(), "on_listen"), 2);
  on_native_event("Started|");
  pump_until(second, 1);
  EXPECT_TRUE(first.lines.empty());
  EXPECT_EQ(second.lines, std::vector<std::string>{"Started|"});
}

TEST_F(EventChannel, ALinePostedBeforeACancelIsNotDelivered) {
  Received& r = r_;
  ASSERT_TRUE(listen(r));
  on_native_event("Started|");  // posted, not yet handled
  ASSERT_TRUE(window_->messenger().cancel(channel::kEventChannel));
  EXPECT_TRUE(r.sink_destroyed);
  // The posted line is handled here, after its sink was destroyed. The sink must therefore be
  // looked up at delivery; a pointer taken when the line was posted would dangle.
  QCoreApplication::processEvents();
  EXPECT_TRUE(r.lines.empty());
  // The library may go on calling; its lines are dropped.
  ::testing::internal::CaptureStdout();
  on_native_event("Terminal|");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "out msg in native ,there no sink ,do nothing\n");
}

}  // namespace
}  // namespace tarnix::shell::test
