// The screen of one line ("/tarnix"): its flag, name and delay, the user's
// remaining traffic or the dedicated line's bandwidth, the big connect button,
// the proxy mode and the TUN switch, the traffic and run time while
// connected, and a reminder when the plan runs out soon. Opened with the auto
// flag it starts the line 100 ms after it is set up, unless it is gone by then.
#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/connection/connect_flow.hpp"
#include "ui/pages/app_routes.hpp"

class QCheckBox;
class QLabel;
class QToolButton;

namespace tarnix::ui {

class AlertDialog;

inline constexpr int kAutoStartDelayMs = 100;

AlertDialog* showStartFailedDialog(QWidget* host, PageContext& context);

class ConnectPage : public QWidget {
  Q_OBJECT

 public:
  ConnectPage(PageContext& context, const ConnectTarget& target, QWidget* parent = nullptr);

  const PageLine& line() const { return line_; }

  // The line in the saved run mode; without a line, home.
  void connectLine();
  // The big button's action.
  void onConnectButton();
  // A back press: while connected the disconnect prompt (true: consumed),
  // otherwise false.
  bool onConnectPageBack();

  QLabel* delayLabel() const { return delay_; }
  QToolButton* probeButton() const { return probe_; }
  QLabel* lineInfo() const { return info_; }  // null with no line
  QToolButton* connectButton() const { return button_; }
  QLabel* connectLabel() const { return buttonLabel_; }
  QLabel* proxyModeLabel() const { return modeName_; }
  QCheckBox* tunSwitch() const { return tun_; }
  QLabel* tunText() const { return tunText_; }
  QWidget* statsPanel() const { return stats_; }
  QLabel* transmitLabel() const { return tx_; }
  QLabel* receiveLabel() const { return rx_; }
  QLabel* runTimeLabel() const { return runTime_; }
  QLabel* expiryBanner() const { return banner_; }  // null when none

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* topRow();
  QWidget* lineInfoRow();
  QWidget* proxyModeRow();
  QWidget* tunModeRow();
  QWidget* buildStatsPanel();
  QLabel* expiryBannerLabel();
  void updateDelay();
  void updateRemainTraffic();
  void updateConnectButton();
  void updateSettings();
  void updateStats();
  void back();

  PageContext& context_;
  PageLine line_;
  std::string tag_;
  QLabel* delay_ = nullptr;
  QToolButton* probe_ = nullptr;
  QLabel* info_ = nullptr;
  QToolButton* button_ = nullptr;
  QLabel* buttonLabel_ = nullptr;
  QLabel* modeName_ = nullptr;
  QCheckBox* tun_ = nullptr;
  QLabel* tunText_ = nullptr;
  QWidget* stats_ = nullptr;
  QLabel* tx_ = nullptr;
  QLabel* rx_ = nullptr;
  QLabel* runTime_ = nullptr;
  QLabel* banner_ = nullptr;
};

QWidget* buildConnectPage(PageContext& context, const ConnectTarget& target);

}  // namespace tarnix::ui
