// Saving a screen for looking at: with TARNIX_UI_SCREENSHOTS set to a folder,
// the window's picture goes there as <lang>-<screen>[-x<scale>].png (run under
// xvfb-run with QT_QPA_PLATFORM=xcb, LANG for the language and
// QT_SCALE_FACTOR for a scale).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QSignalSpy>
#include <QWidget>
#include <memory>
#include <string>

#include "channel/channel_names.hpp"
#include "channel/messenger.hpp"
#include "ui/app/ui_app.hpp"
#include "ui/i18n/app_localizations.hpp"
#include "ui/pages/alert_dialog.hpp"

namespace tarnix::ui::test {

inline void saveScreen(QWidget& window, const std::string& screen) {
  QApplication::processEvents();
  const QImage image = window.grab().toImage();
  EXPECT_FALSE(image.isNull()) << screen;
  const char* folder = ::getenv("TARNIX_UI_SCREENSHOTS");
  if (folder == nullptr) return;
  const std::string lang = resolveAppLocale().localeName() == std::string_view("zh") ? "zh" : "en";
  const char* scale = ::getenv("QT_SCALE_FACTOR");
  const std::string suffix = scale != nullptr ? std::string("-x") + scale : "";
  image.save(
      QString::fromStdString(std::string(folder) + "/" + lang + "-" + screen + suffix + ".png"));
}

inline void closeAlertDialogs(QWidget& window) {
  for (AlertDialog* dialog : window.findChildren<AlertDialog*>())
    dialog->accept();
  QApplication::processEvents();
}

// The application's root as the window's content, 960 by 720 and shown;
// null when it did not start up in time.
// A bridge that refuses every call, as the shell does while the service is
// not reachable: the screens render without a service.
inline void refuseBridgeCalls(channel::Messenger& messenger) {
  messenger.set_method_handler(
      std::string(channel::kBridgeChannel),
      [](const channel::MethodCall&, std::unique_ptr<channel::MethodReply> r) {
        r->error("read failed", "read failed");
      });
}

inline UiApp* startShownUiApp(QMainWindow& window, channel::Messenger& messenger) {
  auto* app = new UiApp(messenger, {}, &window);
  window.setCentralWidget(app);
  window.resize(960, 720);
  window.show();
  QSignalSpy started(app, &UiApp::startedUp);
  return started.wait(10'000) ? app : nullptr;
}

}  // namespace tarnix::ui::test
