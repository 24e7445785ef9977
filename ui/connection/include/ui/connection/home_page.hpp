// Where the user lands after a login: the line list inside the desktop frame,
// with Setting, Refresh and (while the backend names a quick node) Quickly
// Connect in the top bar. The first home page shown lets the core's events
// through; each shows the user guide until it was acknowledged and runs the
// update check once per login.
#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QPushButton;

namespace tarnix::ui {

class LinesPage;

class DesktopHomePage : public QWidget {
  Q_OBJECT

 public:
  explicit DesktopHomePage(PageContext& context, QWidget* parent = nullptr);

  LinesPage* lines() const { return lines_; }
  QPushButton* settingsButton() const { return settings_; }
  QPushButton* refreshButton() const { return refresh_; }
  // Shown only while the quick node id is 1 or more.
  QPushButton* quickConnectButton() const { return quick_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void followQuickNode();

  PageContext& context_;
  LinesPage* lines_;
  QPushButton* settings_;
  QPushButton* refresh_;
  QPushButton* quick_;
  bool shownOnce_ = false;
};

QWidget* buildDesktopHomePage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
