#include "ui/flows/splash_page.hpp"

#include <QPointer>

#include "ui/flows/page_login_ui.hpp"
#include "ui/pages/welcome_page.hpp"

namespace tarnix::ui {

namespace {

// What the flows show, on the welcome page and the root's overlay.
class WelcomeLoginUi : public PageLoginUi {
 public:
  WelcomeLoginUi(WelcomePage* page, PageContext& context)
      : PageLoginUi(page, context), welcome_(page) {}

  void markNoToken() override {
    if (welcome_) welcome_->markNoToken();
  }
  void markRequestFailed() override {
    if (welcome_) welcome_->markRequestFailed();
  }

 private:
  QPointer<WelcomePage> welcome_;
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
