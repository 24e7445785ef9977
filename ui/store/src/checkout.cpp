/*
 * Runs a purchase from its first question to a watched order. The dialogs settle the e-mail
 * suggestion and the number of months; the checkout and the renewal then show the loading text,
 * build their own request and share one coroutine for the answer. That coroutine checks the
 * answer, decodes and opens the payment page, and only then hands the order to the watcher. The
 * page may be closed while the request runs, so it is held through a guarded pointer, whereas the
 * page context is a plain reference and must outlive the coroutine.
 */
#include "ui/store/checkout.hpp"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/api/endpoints.hpp"
#include "ui/app/preferences.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/app_dialog.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr std::string_view kBindEmailIgnored = "bind_email";
constexpr Tr kBindEmailSuggestion{
    " For the security of your account, we suggest that you bind a commonly used email address",
    " 为了您的账户安全，建议您绑定一个常用邮箱"};
constexpr Tr kGoBind{"Go Bind", "去绑定"};
constexpr Tr kIgnore{"Ignore", "忽略"};
constexpr Tr kChooseDuration{"Choose your purchase duration", "选择您的购买时长"};
constexpr Tr kDurationNote{
    "Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line "
    "package can be purchased starting from 3 months.",
    "由于搭建专线的成本高，并且避免被滥用，专线套餐3个月起购,续订1个月起"};
constexpr Tr kOk{"Ok", "确定"};

// The exact reason goes to the debug log only; the user sees the general error text.
void failCheckout(PageContext& context, const std::string& error) {
  logDebug("checkout err:" + error);
  if (context.overlay != nullptr)
    context.overlay->showError(context.texts.qtext(texts::kInnerError));
}

// The order of one checkout or renewal answer: its payment page opened and
// the order watched; an error text where the answer cannot be paid here.
std::expected<void, std::string> openPayment(const CheckoutResult& result, const GoodsInfo* goods) {
  if (result.platform == "apple") {
    // An in-app store purchase: this program has none.
    if (goods != nullptr) logDebug("go apple iap ,tag:" + goods->tag);
    return std::unexpected(std::string("no in-app store on this platform"));
  }
  auto url = paymentUrlOf(result.param);
  // A link that fails the check ends here, so nothing is opened and the caller does not start a
  // watch.
  if (!url) return std::unexpected(url.error());
  // A payment page that names a referer would open in an in-app web view
  // elsewhere; this program runs no page script of the backend's, so every
  // payment page opens in the desktop's browser, without the referer.
  if (const auto& open = platformRequests().openUrl) open(*url);
  return {};
}

void showPaymentLoading(PageContext& context) {
  if (context.overlay != nullptr)
    context.overlay->showLoading(context.texts.qtext(texts::kLoading));
}

// The answer of a checkout (with its goods) or a renewal.
QCoro::Task<void> runPayment(QPointer<OrderWatchListener> listener, PageContext& context,
                             std::int64_t uid, ApiTask<CheckoutResult> call,
                             std::optional<GoodsInfo> goods) {
  // The watcher may be null, in which case the payment page still opens but the order is not
  // followed.
  OrderWatcher* watcher = context.orders;
  const auto answer = co_await std::move(call);
  if (!answer) {
    failCheckout(context, std::string(enumText(answer.error())));
    co_return;
  }
  // The listener is tested after the wait because its page may have been closed meanwhile; the
  // dereference at the end relies on this test.
  if (answer->code != 0 || !answer->data || !listener) {
    if (context.overlay != nullptr)
      context.overlay->showError(QStringLiteral("Error Code:%1").arg(answer->code));
    co_return;
  }
  // A renewal has no goods and passes null, which openPayment accepts.
  const auto opened = openPayment(*answer->data, goods ? &*goods : nullptr);
  if (!opened) {
    failCheckout(context, opened.error());
    co_return;
  }
  if (watcher != nullptr) watchOrder(*listener, *watcher, uid, answer->data->oid);
}

}  // namespace

// Without a user, or with an empty e-mail, the stored choice alone decides, and a flag that was
// never stored counts as false.
bool hasEmailOrIgnored(const SessionStore& session) {
  if (session.user() && !session.user()->email.empty()) return true;
  return Preferences::get().flag(kBindEmailIgnored).value_or(false);
}

AlertDialog* showBindEmailDialog(QWidget* host, PageContext& context) {
  const AppLocalizations& t = context.texts;
  // The button's handler runs long after this function has returned, so it keeps a pointer to the
  // context, which must outlive the dialog.
  PageContext* ctx = &context;
  auto* dialog = new AlertDialog(
      host, t.qtext(kSpacedNotify), t.qtext(kBindEmailSuggestion), t.qtext(kGoBind),
      [ctx](AlertDialog&) {
        if (ctx->navigator != nullptr) ctx->navigator->push("/user_bind_account");
      },
      /*dismissible=*/true);
  dialog->button()->setObjectName(QStringLiteral("goBindButton"));
  // Ignoring closes the dialog and stores the flag that hasEmailOrIgnored reads; it does not
  // itself resume the purchase that led here.
  QPushButton* ignore = dialog->addButton(t.qtext(kIgnore), [](AlertDialog& shown) {
    shown.accept();
    Preferences::get().set_flag(kBindEmailIgnored, true);
  });
  ignore->setObjectName(QStringLiteral("ignoreButton"));
  return dialog;
}

// The count starts at 6 without being clamped, so `minimum` must not be above 6. With a minimum of
// 3, three clicks on minus go 5, 4, 3 and then disable the button.
AlertDialog* showDurationDialog(QWidget* host, PageContext& context, int minimum,
                                std::function<void(int)> chosen,
                                std::function<void(int)> onMonths) {
  const AppLocalizations& t = context.texts;
  // The dialog's own button is Cancel: it closes without calling onMonths, though `chosen` has
  // already heard every step.
  auto* dialog = new AlertDialog(
      host, t.qtext(kStaticExclusive), t.qtext(kChooseDuration), t.qtext(texts::kCancel),
      [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/true);
  dialog->setIconVisible(false);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* stepper = new QHBoxLayout;
  auto* minus = new QPushButton(QStringLiteral("−"));
  minus->setObjectName(QStringLiteral("monthsMinus"));
  auto* value = new QLabel;
  value->setObjectName(QStringLiteral("monthsValue"));
  value->setAlignment(Qt::AlignCenter);
  value->setMinimumWidth(48);
  QFont big = value->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.4);
  value->setFont(big);
  auto* plus = new QPushButton(QStringLiteral("+"));
  plus->setObjectName(QStringLiteral("monthsPlus"));
  for (QPushButton* step : {minus, plus})
    step->setFixedSize(40, 32);
  stepper->addStretch(1);
  stepper->addWidget(minus);
  stepper->addWidget(value);
  stepper->addWidget(plus);
  stepper->addStretch(1);
  column->addLayout(stepper);
  auto* note = new QLabel(t.qtext(kDurationNote));
  note->setObjectName(QStringLiteral("durationNote"));
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #8a94a1;"));
  column->addWidget(note);
  dialog->addContent(body);

  // The count is shared by the step and Ok handlers, which outlive this function; a local variable
  // would be gone by the first click.
  auto months = std::make_shared<int>(kStartMonths);
  // Brings the label, both buttons and the caller in line with the count; each step handler calls
  // it after changing the count.
  auto show = [value, minus, plus, months, minimum, chosen] {
    value->setText(QString::number(*months));
    minus->setEnabled(*months > minimum);
    plus->setEnabled(*months < kMostMonths);
    if (chosen) chosen(*months);
  };
  // This first call already reports 6 to `chosen`, before any click, so a count the caller kept
  // from an earlier dialog does not carry over.
  show();
  QObject::connect(minus, &QPushButton::clicked, dialog, [months, minimum, show] {
    if (*months > minimum) --*months;
    show();
  });
  QObject::connect(plus, &QPushButton::clicked, dialog, [months, show] {
    if (*months < kMostMonths) ++*months;
    show();
  });
  // The dialog is closed before the callback runs, so whatever onMonths shows does not appear
  // while this dialog is still open.
  QPushButton* ok = dialog->addButton(t.qtext(kOk), [months, onMonths](AlertDialog& shown) {
    shown.accept();
    if (onMonths) onMonths(*months);
  });
  ok->setObjectName(QStringLiteral("durationOk"));
  return dialog;
}

// The abort option makes a stray character fail the decoding, where the default would skip it and
// yield a different text. Valid base64 is not enough: "aGk=" decodes to "hi" and is then refused
// by the address check.
std::expected<QUrl, std::string> paymentUrlOf(const std::string& param) {
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(param),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::unexpected(std::string("payment link is not base64"));
  // Each decoded byte is one character.
  const QString text = QString::fromLatin1(*decoded);
  if (!isHttpsLink(text)) {
    return std::unexpected(std::string("payment link is not an https address"));
  }
  return QUrl(text, QUrl::StrictMode);
}

QCoro::Task<void> startCheckout(QPointer<OrderWatchListener> listener, PageContext& context,
                                std::int64_t uid, GoodsInfo goods) {
  showPaymentLoading(context);
  // The request is built before the goods are moved into the optional below; in the opposite order
  // it would be built from moved-from goods.
  auto call = apiCheckout(uid, goods);
  std::optional<GoodsInfo> bought = std::move(goods);
  auto paying = runPayment(std::move(listener), context, uid, std::move(call), std::move(bought));
  co_await std::move(paying);
}

QCoro::Task<void> startRenewal(QPointer<OrderWatchListener> listener, PageContext& context,
                               std::int64_t uid, std::int64_t months, std::int64_t lineId) {
  showPaymentLoading(context);
  // The line id comes before the months here, the reverse of this function's own parameters. Both
  // are 64-bit integers, so the compiler would not notice a swap.
  auto call = apiRenewSpecialLine(uid, lineId, months);
  std::optional<GoodsInfo> none;
  auto paying = runPayment(std::move(listener), context, uid, std::move(call), std::move(none));
  co_await std::move(paying);
}

}  // namespace tarnix::ui
