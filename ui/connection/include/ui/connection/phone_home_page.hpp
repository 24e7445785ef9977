// The home page of a narrow window: the line list and the account centre as
// two tabs over a bottom bar, with a round quick-connect button in the bar's
// middle while the backend names a quick node. Opened while a line is
// connected, it moves on to the connect page after 2 s.
#pragma once

#include <QWidget>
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

  explicit PhoneHomePage(PageContext& context, QWidget* parent = nullptr);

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

 protected:
  void showEvent(QShowEvent* event) override;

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
};

QWidget* buildPhoneHomePage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
