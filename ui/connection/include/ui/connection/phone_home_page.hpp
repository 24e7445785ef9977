// The home page of a narrow window: the line list and the account centre as
// two tabs over a bottom bar (or a horizontal swipe across them), with a
// round quick-connect button in the bar's middle while the backend names a quick node. Opened while
// a line is connected, it moves on to the connect page after 2 s.
#pragma once

#include <QPointF>
#include <QWidget>
#include <optional>
#include <vector>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QStackedWidget;
class QToolButton;

namespace tarnix::ui {

class PhoneHomePage : public QWidget {
  Q_OBJECT

 public:
  enum Tab { Lines = 0, Me = 1 };

  // meTab: the account centre, which the page takes; none shows a
  // placeholder in its place.
  explicit PhoneHomePage(PageContext& context, QWidget* meTab = nullptr, QWidget* parent = nullptr);

  // The line list and the account centre, in tab order.
  const std::vector<QWidget*>& tabPages() const { return tabPages_; }
  Tab currentTab() const;
  void setCurrentTab(Tab tab);
  QToolButton* tabButton(Tab tab) const { return tabButtons_[tab]; }
  // Shown only while the quick node id is 1 or more.
  QToolButton* quickConnectButton() const { return quick_; }

  // When the page looks whether a line is up (after it opened).
  static constexpr int kConnectedCheckMs = 2000;
  static constexpr int kAliveCheckMs = 1000;

  // A drag with the left button across the tab pages, mostly sideways and at
  // least a fifth of the page's width, turns to the tab on that side; it
  // counts as a swipe (and no longer as a tap) once it has moved this far.
  static constexpr int kSwipeSlopPx = 24;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void followQuickNode();
  void openConnectPageWhileConnected();

  PageContext& context_;
  std::vector<QWidget*> tabPages_;
  QStackedWidget* tabs_;
  QWidget* bottomBar_;
  QToolButton* tabButtons_[2];
  QToolButton* quick_;
  bool shownOnce_ = false;
  std::optional<QPointF> swipeFrom_;  // where a left-button press on the pages was
  bool swiping_ = false;
};

QWidget* buildPhoneHomePage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
