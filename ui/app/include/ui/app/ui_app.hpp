// The UI application's root: it holds the root state holders, the connection
// status model, the navigator and the overlay; it starts the application
// (token, globals and device record, window options) once the shell's
// channels are in place, and then opens the first route.
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/messenger.hpp"
#include "ui/app/bridge_client.hpp"
#include "ui/app/page_context.hpp"
#include "ui/app/stores.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

class OrderWatcher;

inline const QString kAppTitle = QStringLiteral("TarNix");

class UiApp : public QWidget {
  Q_OBJECT

 public:
  UiApp(channel::Messenger& messenger, std::vector<std::string> arguments, QWidget* parent);
  ~UiApp() override;

  PageContext& context() { return *context_; }
  Navigator& navigator() { return *navigator_; }

  // True once the start-up steps have run.
  bool started() const { return started_; }

 signals:
  void startedUp();

 private:
  QCoro::Task<void> start();

  std::vector<std::string> arguments_;
  BridgeClient bridge_;
  SessionStore session_;
  LinesStore lines_;
  SettingsStore settings_;
  AnnouncementStore announcements_;
  std::unique_ptr<PageContext> context_;
  std::unique_ptr<ConnectionStatusModel> status_;
  std::unique_ptr<Overlay> overlay_;
  std::unique_ptr<OrderWatcher> orders_;
  Navigator* navigator_ = nullptr;
  bool started_ = false;
};

// The view the shell puts in its main window.
QWidget* create_ui_app(channel::Messenger& messenger, const std::vector<std::string>& arguments,
                       QWidget* parent);

}  // namespace tarnix::ui
