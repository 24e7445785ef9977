// The two switches of the connect page: the proxy mode, handed to the running
// core at once and kept for the rest of the run only, and the run mode (TUN
// or system proxy), saved and applied by restarting a running connection.
#pragma once

#include <QWidget>
#include <optional>

#include "ui/api/records/enums.hpp"
#include "ui/app/page_context.hpp"
#include "ui/connection/connect_flow.hpp"

class QRadioButton;

namespace tarnix::ui {

// The mode's name on the connect page; DIRECT (which the sheet does not
// offer) reads as the rule-based mode.
QString proxyModeName(const AppLocalizations& texts, ProxyMode mode);

// A chosen mode goes into the configuration (the listeners are told) and to
// the core; none (the selected row tapped again) changes nothing.
void onProxyModeChosen(PageContext& context, std::optional<ProxyMode> mode);

// The switch's handler: the run mode is saved and set, and a connected line
// restarts in it (a page without a line goes home instead).
void switchRunMode(PageContext& context, const PageLine& line, bool tunOn);

// The bottom sheet over host's window: three rows, the current mode's
// selected; a choice (or a tap outside) closes it.
class ProxyModeSheet : public QWidget {
  Q_OBJECT

 public:
  ProxyModeSheet(QWidget* host, PageContext& context);

  // The rows in order: AUTO_WHITE, AUTO_DNS, GLOBAL_PROXY.
  QRadioButton* row(int index) const { return rows_[index]; }
  void choose(int index);
  void close();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PageContext& context_;
  QWidget* card_;
  QRadioButton* rows_[3];
};

}  // namespace tarnix::ui
