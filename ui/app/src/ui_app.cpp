#include "ui/app/ui_app.hpp"

#include <QTimer>
#include <QVBoxLayout>

#include "ui/app/start_up.hpp"
#include "ui/app/status_page.hpp"
#include "ui/app/token_store.hpp"
#include "ui/app/window_setup.hpp"

namespace tarnix::ui {

UiApp::UiApp(shell::Messenger& messenger, std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent),
      messenger_(messenger),
      arguments_(std::move(arguments)),
      bridge_(messenger),
      texts_(resolveAppLocale()),
      pages_(new QStackedWidget(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  // The shell installs its channels after it made this view: start after that.
  QTimer::singleShot(0, this, [this] { start(); });
}

QCoro::Task<void> UiApp::start() {
  const auto token = co_await TokenStore::get().read();
  const bool has_token = token.has_value() && !token->empty();
  initAppGlobals(has_token, bridge_);
  setupMainWindow(window());
  window()->setWindowTitle(kAppTitle);
  pages_->addWidget(new StatusPage(messenger_, texts_, pages_));
  started_ = true;
  emit startedUp();
}

QWidget* create_ui_app(shell::Messenger& messenger, const std::vector<std::string>& arguments,
                       QWidget* parent) {
  return new UiApp(messenger, arguments, parent);
}

}  // namespace tarnix::ui
