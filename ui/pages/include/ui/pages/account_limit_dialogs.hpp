// The four dialogs the login flows show for the backend's account-limit
// codes: 1027 (use limited), 1023 (account limited), 1018 (device limited)
// and 1035 (version too old). Each flow shows the same dialog with the same
// texts and button, and waits until it is closed.
#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <QWidget>
#include <functional>

#include "ui/app/page_context.hpp"
#include "ui/pages/alert_dialog.hpp"

namespace tarnix::ui {

// What the dialogs ask of the platform. Tests replace them.
struct PlatformRequests {
  std::function<void()> closeApplication;    // default: quit the event loop
  std::function<void(const QUrl&)> openUrl;  // default: the desktop's web browser
};
PlatformRequests& platformRequests();

// The official site of the globals, in the default browser.
void openOfficialSite();

// The dialog shown at once over host's window. The button of 1027 and 1018
// asks the platform to close the application (the dialog stays); that of
// 1035 opens the official site (the dialog stays); that of 1023 closes it.
// A tap outside closes all but 1023.
AlertDialog* openUseLimitedDialog(QWidget* host, PageContext& context);
AlertDialog* openAccountLimitedDialog(QWidget* host, PageContext& context);
AlertDialog* openDeviceLimitedDialog(QWidget* host, PageContext& context);
AlertDialog* openVersionTooOldDialog(QWidget* host, PageContext& context);

// The same, finished when the dialog has closed.
QCoro::Task<void> showUseLimitedDialog(QWidget* host, PageContext& context);
QCoro::Task<void> showAccountLimitedDialog(QWidget* host, PageContext& context);
QCoro::Task<void> showDeviceLimitedDialog(QWidget* host, PageContext& context);
QCoro::Task<void> showVersionTooOldDialog(QWidget* host, PageContext& context);

}  // namespace tarnix::ui
