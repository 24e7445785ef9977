#include "ui/flows/splash_page.hpp"

#include <QPointer>

#include "ui/flows/login_flows.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/pages/welcome_page.hpp"

namespace tarnix::ui {

namespace {

// What the flows show, on the welcome page and the root's overlay.
class WelcomeLoginUi : public LoginUi {
 public:
  WelcomeLoginUi(WelcomePage* page, PageContext& context) : page_(page), context_(context) {}

  bool pageShown() const override { return page_ && page_->isVisible(); }
  void loading(const QString& text, bool closable, bool alert) override {
    if (!context_.overlay) return;
    if (alert)
      context_.overlay->showStatus(text, closable);
    else
      context_.overlay->showLoading(text, closable);
  }
  void error(const QString& text) override {
    if (context_.overlay) context_.overlay->showError(text);
  }
  void closeOverlay() override {
    if (context_.overlay) context_.overlay->close();
  }
  QCoro::Task<void> limitDialog(LimitDialog dialog) override {
    QWidget* host = page_;
    switch (dialog) {
      case LimitDialog::DeviceLimited:
        co_await showDeviceLimitedDialog(host, context_);
        break;
      case LimitDialog::AccountLimited:
        co_await showAccountLimitedDialog(host, context_);
        break;
      case LimitDialog::UseLimited:
        co_await showUseLimitedDialog(host, context_);
        break;
      case LimitDialog::VersionTooOld:
        co_await showVersionTooOldDialog(host, context_);
        break;
    }
  }
  // Only the registration form asks for this one.
  QCoro::Task<void> deviceRegisteredDialog(std::function<QCoro::Task<void>()> proceed) override {
    co_await proceed();
  }
  void markNoToken() override {
    if (page_) page_->markNoToken();
  }
  void markRequestFailed() override {
    if (page_) page_->markRequestFailed();
  }
  void openLogin() override {
    if (context_.navigator) context_.navigator->push("/login");
  }
  void clearPassword() override {}

 private:
  QPointer<WelcomePage> page_;
  PageContext& context_;
};

// Runs the flow with the page's adapter; the adapter lives as long as the
// flow, which may outlive the page.
QCoro::Task<void> splash(std::shared_ptr<WelcomeLoginUi> ui, PageContext* context) {
  co_await runSplash(*ui, *context);
}
QCoro::Task<void> visitor(std::shared_ptr<WelcomeLoginUi> ui, PageContext* context) {
  co_await visitorRegister(*ui, *context);
}

}  // namespace

QWidget* buildSplashPage(PageContext& context, const RouteParams&) {
  auto* page = new WelcomePage(context);
  auto ui = std::make_shared<WelcomeLoginUi>(page, context);
  PageContext* ctx = &context;
  QObject::connect(page, &WelcomePage::firstShown, page,
                   [ui, ctx] { [[maybe_unused]] auto running = splash(ui, ctx); });
  QObject::connect(page, &WelcomePage::visitorClicked, page,
                   [ui, ctx] { [[maybe_unused]] auto running = visitor(ui, ctx); });
  return page;
}

}  // namespace tarnix::ui
