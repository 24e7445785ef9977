/*
 * Shows the user's coupons as cards and redeems them. Loading replaces the coupon vector and
 * redeeming changes a status in it; both then rebuild the cards from that vector, so the widgets
 * hold no state of their own. Both requests are coroutines that may outlast the page: they take
 * what they need from it before waiting, clear their own loading text afterwards and stop if the
 * page is gone. Each ends with a signal while the page lives, whatever the answer was.
 */
#include "ui/store/coupons_page.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "ui/api/endpoints.hpp"
#include "ui/api/records/date_time.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/store/card_list.hpp"
#include "ui/store/purchase_records_page.hpp"
#include "ui/store/store_formats.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNoCoupon{"You don't have a coupon right now", "您现在没有优惠券"};
constexpr Tr kPending{"Pending", "待使用"};
constexpr Tr kUsed{"Used", "已使用"};
constexpr Tr kInvalid{"invalid", "已过期"};
constexpr Tr kDaysVip{"day's VIP", "天的线路套餐"};
constexpr Tr kTrafficFlow{"Traffic Flow", "流量"};
constexpr Tr kExpiryDate{"expiry date:", "有效期:"};
constexpr Tr kConvert{"Convert", "立刻兑换"};
constexpr Tr kConvertSuccess{"Convert Success", "兑换成功"};
// The backend's answer for a coupon that is no longer valid.
constexpr std::int64_t kCouponInvalidCode = 1026;

// Compares the start of the status without regard to case, so "Opened" begins with "open"; `word`
// itself must be lower case. The unsigned char parameter matters because tolower is undefined for
// negative values.
bool statusBegins(const std::string& status, std::string_view word) {
  std::string lower = status;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with(word);
}

}  // namespace

CouponsPage::CouponsPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  // The name has to be set before makeCardList, which writes it into the style sheet.
  setObjectName(QStringLiteral("couponsPage"));
  list_ = makeCardList(this, "couponCard");
  // The vector is still empty, so this shows the no-coupon text until the first list arrives.
  rebuild();
  // The task is dropped without being awaited; a QCoro coroutine runs on without its handle, and
  // load() itself checks that the page still exists.
  [[maybe_unused]] auto opening = load();
}

QList<QStringList> CouponsPage::cardTexts() const {
  return cardLabelTexts(list_, "couponCard");
}

QPushButton* CouponsPage::convertLink(std::int64_t id) const {
  return listedButton(list_, "couponCard", "convertLink", id);
}

void CouponsPage::rebuild() {
  clearLayout(list_);
  const AppLocalizations& t = context_.texts;
  if (coupons_.empty()) {
    list_->addWidget(emptyListText(t.qtext(kNoCoupon)));
    list_->addStretch(1);
    return;
  }
  for (const CouponRecord& coupon : coupons_) {
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("couponCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMinimumHeight(60);
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(14, 10, 14, 10);
    lines->setSpacing(6);

    const bool open = statusBegins(coupon.status, "open");
    // A status with none of the three known beginnings is shown as received.
    QString word = QString::fromStdString(coupon.status);
    if (open) {
      word = t.qtext(kPending);
    } else if (statusBegins(coupon.status, "close")) {
      word = t.qtext(kUsed);
    } else if (statusBegins(coupon.status, "over")) {
      word = t.qtext(kInvalid);
    }
    auto* title = new QHBoxLayout;
    title->setSpacing(0);
    title->addWidget(cardLabel(QString::fromStdString(coupon.name), "couponName", 1.4, true));
    title->addWidget(cardLabel(QStringLiteral(" (") + word + u')', open ? "highlight" : "muted"));
    title->addStretch(1);
    lines->addLayout(title);

    // A coupon with money shows only its amount: 2990 gives "29.9" and the currency word.
    // Otherwise days and traffic are shown: a time of 30 and a flow of 2,048,000 give a line for
    // 30 days and one for "2G". The days line is left out at 0, the traffic line is not.
    if (coupon.money > 0) {
      auto* benefit = new QHBoxLayout;
      benefit->setSpacing(0);
      benefit->addWidget(cardLabel(u' ' + formatShortPrice(coupon.money), "amount", 1.8, true), 0,
                         Qt::AlignBottom);
      benefit->addWidget(cardLabel(t.qtext(kDollar), "amount"), 0, Qt::AlignBottom);
      benefit->addStretch(1);
      lines->addLayout(benefit);
    } else {
      if (coupon.time > 0) {
        lines->addWidget(cardLabel(QString::number(coupon.time) + t.qtext(kDaysVip), "benefit"));
      }
      lines->addWidget(
          cardLabel(t.qtext(kTrafficFlow) + u':' + formatTraffic(coupon.flow), "benefit"));
    }

    auto* bottom = new QHBoxLayout;
    // The date is tested first because formatShortDate returns a text that is no date unchanged,
    // and that would appear after the expiry label.
    if (localDateOf(coupon.validity)) {
      bottom->addWidget(
          cardLabel(t.qtext(kExpiryDate) + formatShortDate(coupon.validity), "muted"));
    }
    bottom->addStretch(1);
    if (open) {
      auto* convert = new QPushButton(t.qtext(kConvert) + QStringLiteral(">>"));
      convert->setObjectName(QStringLiteral("convertLink"));
      convert->setFlat(true);
      convert->setCursor(Qt::PointingHandCursor);
      // Stored as qlonglong, the type in which listedButton reads it back to find the link of a
      // coupon.
      convert->setProperty("id", QVariant::fromValue<qlonglong>(coupon.id));
      // The click handler keeps a copy of the id, since a later load replaces the vector and would
      // leave a reference to the coupon dangling.
      const std::int64_t id = coupon.id;
      connect(convert, &QPushButton::clicked, this,
              [this, id] { [[maybe_unused]] auto redeeming = redeem(id); });
      bottom->addWidget(convert);
    }
    lines->addLayout(bottom);
    list_->addWidget(card);
  }
  // The stretch takes up the spare height, so a few cards stay at the top at their natural size.
  list_->addStretch(1);
}

// The new status is one that rebuild() shows as used, without a convert link. The coupon keeps its
// place among the cards until the next load sorts the list again.
void CouponsPage::markCouponUsed(std::int64_t id) {
  for (CouponRecord& coupon : coupons_) {
    if (coupon.id == id) coupon.status = "close";
  }
  rebuild();
}

QCoro::Task<void> CouponsPage::load() {
  // Everything needed after the wait is copied from the page now, because its members must not be
  // touched once it has been destroyed.
  QPointer<CouponsPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const QString progress = QStringLiteral("loading");
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  // Without a user the request goes out with uid 0.
  auto call = apiCouponList(user ? user->uid : 0);
  const auto answer = co_await std::move(call);
  // The overlay is closed only if it still shows this load's own text, so a message that replaced
  // it meanwhile stays. This comes before the page check, or closing the page during the wait
  // would leave the loading text up.
  if (overlay != nullptr && overlay->kind() == Overlay::Kind::Loading &&
      overlay->text() == progress)
    overlay->close();
  if (!self) co_return;
  const OverlayMessage untilTapped{.stay = OverlayStay::UntilClosed, .closeOnTap = true};
  if (!answer) {
    if (overlay != nullptr)
      overlay->showError(context.texts.qtext(texts::kInnerError), untilTapped);
  } else if (answer->code != 0 || !answer->data) {
    if (overlay != nullptr)
      overlay->showError(QStringLiteral("Error Code :%1").arg(answer->code), untilTapped);
  } else if (!answer->data->empty()) {
    coupons_ = *answer->data;
    // Unused coupons first, by the status exactly as received.
    std::ranges::stable_partition(
        coupons_, [](const CouponRecord& c) { return c.status.starts_with("open"); });
    rebuild();
  }
  // Reached after success, an empty list and every kind of error, but not when the page was
  // destroyed during the wait.
  emit loadEnded();
}

QCoro::Task<void> CouponsPage::redeem(std::int64_t id) {
  QPointer<CouponsPage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const QString progress = context.texts.qtext(texts::kLoading);
  if (overlay != nullptr) overlay->showLoading(progress);
  const auto& user = context.session.user();
  auto call = apiRedeemCoupon(user ? user->uid : 0, id);
  // The same order as in load(): first remove the own loading text, then stop if the page is gone.
  // In that case the session is not updated from the answer either.
  const auto answer = co_await std::move(call);
  if (overlay != nullptr && overlay->kind() == Overlay::Kind::Loading &&
      overlay->text() == progress)
    overlay->close();
  if (!self) co_return;
  const AppLocalizations& t = context.texts;
  const OverlayMessage untilTapped{.stay = OverlayStay::UntilClosed, .closeOnTap = true};
  if (!answer) {
    if (overlay != nullptr) overlay->showError(t.qtext(texts::kInnerError), untilTapped);
  } else if (answer->code == 0 && answer->data) {
    // The account's new days and traffic show everywhere at once.
    context.session.setUser(*answer->data);
    if (overlay != nullptr) overlay->showSuccess(t.qtext(kConvertSuccess));
    // Changes the one coupon locally instead of requesting the list again.
    markCouponUsed(id);
  } else if (answer->code == kCouponInvalidCode) {
    if (overlay != nullptr) overlay->showError(t.qtext(kInvalid), untilTapped);
  } else if (overlay != nullptr) {
    overlay->showError(QStringLiteral("Error Code :%1").arg(answer->code), untilTapped);
  }
  emit redeemEnded();
}

QWidget* buildCouponsPage(PageContext& context, const RouteParams&) {
  auto* page = new CouponsPage(context);
  QPushButton* refresh = frameRefreshButton(context.texts);
  // The page is the connection's context object, so the connection ends with it and the captured
  // pointer is not used afterwards.
  QObject::connect(refresh, &QPushButton::clicked, page,
                   [page] { [[maybe_unused]] auto running = page->load(); });
  return new DesktopFrame(context, page, new FrameTopBar(context.texts, nullptr, {refresh}),
                          std::string("/coupon_page"));
}

}  // namespace tarnix::ui
