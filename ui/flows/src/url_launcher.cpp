/*
 * Opens addresses with the desktop's registered handler; whether that worked is not reported.
 */
#include "ui/flows/url_launcher.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace tarnix::ui {

OpenUrl systemUrlLauncher() {
  return
      [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
}

}  // namespace tarnix::ui
