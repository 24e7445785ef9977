// The UI application's root: it holds the root state holders, starts the
// application (token, globals and device record, window options) once the
// shell's channels are in place, and shows the current page.
#pragma once

#include <QCoro/QCoroTask>
#include <QStackedWidget>
#include <QWidget>
#include <string>
#include <vector>

#include "shell/messenger.hpp"
#include "ui/app/bridge_client.hpp"
#include "ui/app/stores.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

inline const QString kAppTitle = QStringLiteral("TarNix");

class UiApp : public QWidget {
  Q_OBJECT

 public:
  UiApp(shell::Messenger& messenger, std::vector<std::string> arguments, QWidget* parent);

  BridgeClient& bridge() { return bridge_; }
  // The texts of the system's preferred language ("en" or "zh").
  const AppLocalizations& texts() const { return texts_; }
  SessionStore& session() { return session_; }
  LinesStore& lines() { return lines_; }
  SettingsStore& settings() { return settings_; }
  AnnouncementStore& announcements() { return announcements_; }

  // True once the start-up steps have run.
  bool started() const { return started_; }

 signals:
  void startedUp();

 private:
  QCoro::Task<void> start();

  shell::Messenger& messenger_;
  std::vector<std::string> arguments_;
  BridgeClient bridge_;
  const AppLocalizations& texts_;
  SessionStore session_;
  LinesStore lines_;
  SettingsStore settings_;
  AnnouncementStore announcements_;
  QStackedWidget* pages_;
  bool started_ = false;
};

// The view the shell puts in its main window.
QWidget* create_ui_app(shell::Messenger& messenger, const std::vector<std::string>& arguments,
                       QWidget* parent);

}  // namespace tarnix::ui
