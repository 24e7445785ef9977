// The user's coupons ("/coupon_page"): each card shows an amount of money or
// VIP days and traffic, its state and its expiry; a coupon not used yet is
// redeemed from its card, which then shows it used without a new list. The
// unused coupons come first. Loaded when the page opens and on "Refresh"; a
// list that comes back empty or a failure keeps the cards already shown.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "ui/api/records/orders.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QPushButton;
class QVBoxLayout;

namespace tarnix::ui {

class CouponsPage : public QWidget {
  Q_OBJECT

 public:
  explicit CouponsPage(PageContext& context, QWidget* parent = nullptr);

  QCoro::Task<void> load();
  QCoro::Task<void> redeem(std::int64_t id);

  const std::vector<CouponRecord>& coupons() const { return coupons_; }
  // The cards' lines, top to bottom, one list per card.
  QList<QStringList> cardTexts() const;
  // The "Convert" link of a coupon's card; null when it has none.
  QPushButton* convertLink(std::int64_t id) const;

 signals:
  void loadEnded();
  void redeemEnded();

 private:
  void rebuild();
  void markCouponUsed(std::int64_t id);

  PageContext& context_;
  std::vector<CouponRecord> coupons_;
  QVBoxLayout* list_;
};

QWidget* buildCouponsPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
