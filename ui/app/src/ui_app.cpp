/*
 * Builds the application's root widget and brings it up in two stages. The constructor only makes
 * the page context over the stores; start() then runs from the event loop, reads the stored token,
 * prepares the window and creates the connection model, the navigator, the overlay and the order
 * watcher. The context receives its pointers to these helpers before the first navigation, and the
 * startedUp signal marks the end of the sequence.
 */
#include "ui/app/ui_app.hpp"

#include <QTimer>
#include <QVBoxLayout>

#include "ui/account/about_page.hpp"
#include "ui/account/account_edit_page.hpp"
#include "ui/account/account_session.hpp"
#include "ui/account/announcements_page.hpp"
#include "ui/account/cancel_account.hpp"
#include "ui/account/common_issues_page.hpp"
#include "ui/account/invite_page.hpp"
#include "ui/account/me_page.hpp"
#include "ui/account/ticket_create_page.hpp"
#include "ui/account/ticket_detail_page.hpp"
#include "ui/account/ticket_list_page.hpp"
#include "ui/api/backend_roots.hpp"
#include "ui/app/start_up.hpp"
#include "ui/app/token_store.hpp"
#include "ui/app/window_setup.hpp"
#include "ui/connection/connect_page.hpp"
#include "ui/connection/home_page.hpp"
#include "ui/connection/phone_home_page.hpp"
#include "ui/flows/account_forms.hpp"
#include "ui/flows/splash_page.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/pages/side_menu_entries.hpp"
#include "ui/state/connection_status.hpp"
#include "ui/store/coupons_page.hpp"
#include "ui/store/market_page.hpp"
#include "ui/store/order_watcher.hpp"
#include "ui/store/purchase_records_page.hpp"
#include "ui/store/special_lines_page.hpp"

namespace tarnix::ui {

UiApp::UiApp(channel::Messenger& messenger, std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent), arguments_(std::move(arguments)), bridge_(messenger) {
  // The status, overlay and orders fields are not given here; start() fills them once their
  // objects exist.
  context_ = std::make_unique<PageContext>(PageContext{
      .bridge = bridge_,
      .texts = resolveAppLocale(),
      .session = session_,
      .lines = lines_,
      .settings = settings_,
      .announcements = announcements_,
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The shell installs its channels after it made this view: start after that.
  QTimer::singleShot(0, this, [this] { start(); });
}

// Left to Qt, the navigator would be deleted in the QWidget destructor, when the members its pages
// use are already gone.
UiApp::~UiApp() {
  // Pages go before the holders and the model they use.
  delete navigator_;
  // The watcher was given a raw pointer to the overlay, so it goes first.
  orders_.reset();
  overlay_.reset();
  status_.reset();
}

QCoro::Task<void> UiApp::start() {
  // A private backend's CA (the local trial's), before the first request.
  if (addBackendRoots(backendRootsFile())) {
    logInfo("backend roots added from " + backendRootsFile().toStdString());
  }
  // Suspends until the token read ends; the window set-up, the routes and startedUp all wait for
  // it.
  const auto token = co_await TokenStore::get().read();
  // A stored but empty token counts as none.
  const bool has_token = token.has_value() && !token->empty();
  initAppGlobals(has_token, bridge_);
  // window() is the top-level window around this view, so its size, position and title change, not
  // only this widget.
  setupMainWindow(window());
  window()->setWindowTitle(kAppTitle);

  status_ = std::make_unique<ConnectionStatusModel>(bridge_, lineDelayCallback(lines_),
                                                    sessionTrafficCallback(session_));
  status_->resumeCoreEvents();
  // The pointer stays owned by status_ and must be in the context before the navigator receives
  // it.
  context_->status = status_.get();

  AppPages pages;
  pages.byPath["/splash"] = buildSplashPage;
  pages.byPath["/settings"] = buildSettingsPage;
  pages.byPath["/login"] = buildLoginPage;
  pages.byPath["/regist"] = buildRegisterPage;
  pages.byPath["/desktop_home"] = buildDesktopHomePage;
  // This page takes a second widget, so a lambda fits its constructor to the builder signature the
  // map expects.
  pages.byPath["/phone_home"] = [](PageContext& context, const RouteParams&) -> QWidget* {
    return new PhoneHomePage(context, new MePage(context));
  };
  pages.byPath["/announcement_list"] = buildAnnouncementsPage;
  pages.byPath["/market"] = buildMarketPage;
  pages.byPath["/profit_record_page"] = buildPurchaseRecordsPage;
  pages.byPath["/coupon_page"] = buildCouponsPage;
  pages.byPath["/my_special_line"] = buildSpecialLinesPage;
  pages.byPath["/invite_friend_page"] = buildInvitePage;
  pages.byPath["/agent"] = buildAgentPage;
  pages.byPath["/about_us_page"] = buildAboutPage;
  // The document, common issues, ticket detail and connect builders have fields of their own
  // instead of an entry in byPath.
  pages.document = buildDocumentPage;
  pages.commonIssues = buildCommonIssuesPage;
  pages.byPath["/work_order_list"] = buildTicketListPage;
  pages.byPath["/work_order_create"] = buildTicketCreatePage;
  pages.ticketDetail = buildTicketDetailPage;
  pages.byPath["/user_bind_account"] = buildBindEmailPage;
  pages.byPath["/user_change_email"] = buildChangeEmailPage;
  pages.byPath["/user_change_name"] = buildChangeNickNamePage;
  pages.byPath["/user_change_pw"] = buildChangePasswordPage;
  setCancelAccountOpener(
      [](PageContext& context, QWidget* from) { openCancelAccount(context, from); });
  pages.connect = buildConnectPage;
  // The probe's lambdas keep this raw pointer, so the navigator that holds them must be gone
  // before status_ is reset, as the destructor ensures.
  ConnectionStatusModel* status = status_.get();
  ConnectionProbe probe{
      .lineConnected = [status] { return status->status() == TarnixStatus::Connected; },
      .currentTag = [status]() -> std::optional<std::string> {
        // Without a current request there is no tag to report, hence nullopt.
        if (const auto& request = status->currentRequest()) return request->tag;
        return std::nullopt;
      },
  };
  navigator_ = new Navigator(*context_, buildAppRoutes(std::move(pages)), std::move(probe), this);
  layout()->addWidget(navigator_);
  overlay_ = std::make_unique<Overlay>(this);
  context_->overlay = overlay_.get();
  SessionStore* session = &session_;
  // The callback drops the result of the refresh, so it does not wait for the outcome.
  orders_ = std::make_unique<OrderWatcher>(systemUiClock(), [session] {
    [[maybe_unused]] auto refreshing = refreshUserAfterPayment(*session);
  });
  orders_->setOverlay(overlay_.get());
  context_->orders = orders_.get();
  // Comes last of the set-up, so that the page it opens finds the status, overlay and orders
  // pointers filled.
  navigator_->go(startLocation());
  // Set before the signal, so a slot connected to startedUp already sees the flag.
  started_ = true;
  emit startedUp();
}

QWidget* create_ui_app(channel::Messenger& messenger, const std::vector<std::string>& arguments,
                       QWidget* parent) {
  return new UiApp(messenger, arguments, parent);
}

}  // namespace tarnix::ui
