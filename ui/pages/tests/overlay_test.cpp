/*
 * Tests the overlay that covers a root widget with a loading sign or a message. It holds one thing
 * at a time, so the tests show something, let a tap, a timer or a newer call end it, and read
 * kind() and the state of the view. Message times are cut to milliseconds through
 * setMessageDuration, and the waits run the event loop in which the timer fires.
 */
#include "ui/pages/overlay.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <functional>

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;

struct OverlayFixture : ::testing::Test {
  OverlayFixture() {
    root.resize(400, 300);
    root.show();
  }
  QWidget root;
  // Declared after root, so it is destroyed first; otherwise root would already have deleted it as
  // its child.
  Overlay overlay{&root};

  QString shownText() const { return overlay.view()->findChild<QLabel*>()->text(); }
};

TEST_F(OverlayFixture, ShowsOneThingAtATimeTheNewestReplacingTheOld) {
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
  EXPECT_FALSE(overlay.view()->isVisible());

  overlay.showLoading("Loading...", /*closeOnTap=*/true);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Loading);
  EXPECT_TRUE(overlay.view()->isVisible());
  EXPECT_TRUE(overlay.blocksInput());
  EXPECT_EQ(overlay.view()->geometry(), root.rect());

  overlay.showStatus("error[7] : no] ");  // replaces the loading, not closable by a tap
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Status);
  EXPECT_EQ(overlay.text(), "error[7] : no] ");
  EXPECT_EQ(shownText(), "error[7] : no] ");
  EXPECT_FALSE(overlay.closesOnTap());
  // The tap must do nothing: the permission to close came with the earlier loading and must not
  // carry over to the status.
  QTest::mouseClick(overlay.view(), Qt::LeftButton);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Status);

  overlay.showLoading("Network Error", true);
  QTest::mouseClick(overlay.view(), Qt::LeftButton);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
  EXPECT_FALSE(overlay.view()->isVisible());

  overlay.showToast("copied");
  EXPECT_FALSE(overlay.blocksInput());  // a toast leaves the page usable
  EXPECT_TRUE(overlay.view()->testAttribute(Qt::WA_TransparentForMouseEvents));
  overlay.close();
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
  overlay.close();  // closing nothing is harmless
}

TEST_F(OverlayFixture, MessagesCloseThemselvesAfterTheirDuration) {
  EXPECT_EQ(Overlay::kMessageDuration, 2000ms);
  overlay.setMessageDuration(50ms);
  const std::function<void(const QString&)> shows[] = {
      [this](const QString& text) { overlay.showError(text); },
      [this](const QString& text) { overlay.showInfo(text); },
      [this](const QString& text) { overlay.showSuccess(text); },
      [this](const QString& text) { overlay.showToast(text); }};
  for (const auto& show : shows) {
    show("done");
    EXPECT_NE(overlay.kind(), Overlay::Kind::None);
    // Returns as soon as the overlay closes; the 5 s are only a limit for slow machines.
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.kind() == Overlay::Kind::None; }, 5000));
    EXPECT_FALSE(overlay.view()->isVisible());
  }
}

TEST_F(OverlayFixture, ALoadingOverlayIsNotClosedByTheTimerOfTheMessageItReplaced) {
  overlay.setMessageDuration(30ms);
  overlay.showError("Inner Error");
  overlay.showLoading("Loading...");
  // Created after showLoading, so it counts only changes that a leftover timer would cause.
  QSignalSpy changed(&overlay, &Overlay::changed);
  // Well past the error's duration: the loading overlay stays.
  QTest::qWait(150);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Loading);
  EXPECT_EQ(changed.count(), 0);

  // A message replacing a message starts its own full duration.
  overlay.setMessageDuration(2000ms);
  overlay.showInfo("first");
  overlay.showSuccess("second");
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay.text(), "second");
}

TEST(Overlay, GoesWithItsRootWithoutFiringLater) {
  auto* root = new QWidget;
  auto* overlay = new Overlay(root);
  overlay->setMessageDuration(20ms);
  overlay->showToast("bye");
  delete root;  // takes the overlay, its view and its timer with it
  // Runs the event loop past the 20 ms, when a surviving timer would reach the deleted view.
  QTest::qWait(60);
}

TEST_F(OverlayFixture, MessagesStayTheirTimeAndTheMaskHoldsTheInput) {
  overlay.setMessageDuration(50ms);
  overlay.showInfo("Loading...", {.stay = Overlay::Stay::UntilClosed, .closeOnTap = true});
  EXPECT_FALSE(overlay.blocksInput());
  // The view has to receive the tap that closes it, so it takes mouse events although the page
  // does not count as blocked.
  EXPECT_FALSE(overlay.view()->testAttribute(Qt::WA_TransparentForMouseEvents));
  QTest::qWait(120);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Info);  // until tapped
  QTest::mouseClick(overlay.view(), Qt::LeftButton);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);

  overlay.showError("Network Error", {.closeOnTap = true, .mask = true});
  EXPECT_TRUE(overlay.blocksInput());
  // 120 ms is past the 50 ms set above; the mask changes what gets the input, not how long the
  // message stays.
  QTest::qWait(120);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);  // the usual duration
  EXPECT_FALSE(overlay.blocksInput());

  overlay.showSuccess("saved", {.stay = Overlay::Stay::OneSecond});
  QTest::qWait(120);
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Success);  // 1 s, not the usual 50 ms
  EXPECT_TRUE(overlay.view()->testAttribute(Qt::WA_TransparentForMouseEvents));
}
}  // namespace
}  // namespace tarnix::ui
