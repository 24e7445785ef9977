// A page that started a purchase and follows its orders: it shows "Querying
// order" while the watcher has orders pending, closes it once none is left
// (cancelled, expired, failed or timed out), and leaves the overlay to the
// watcher's "Pay Success!" when one was paid. It belongs to its page and goes
// with it; the watcher keeps polling.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "ui/app/page_context.hpp"
#include "ui/store/order_watcher.hpp"

namespace tarnix::ui {

inline constexpr Tr kQueryingOrder{"Querying order", "正在查询订单"};

class OrderWatchListener : public QObject {
  Q_OBJECT

 public:
  // afterPaid: what the page does more when an order was paid.
  OrderWatchListener(QWidget* page, PageContext& context, std::function<void()> afterPaid = {});
  ~OrderWatchListener() override;

  // The first call subscribes the page to the watcher; every call shows
  // "Querying order", which a tap closes (the polling goes on).
  void showQueryingOrder(OrderWatcher& watcher);

  OrderWatcher* watcher() const { return watcher_; }
  std::int64_t seenPaidCount() const { return seenPaidCount_; }

 private:
  void watcherChanged();

  PageContext& context_;
  std::function<void()> afterPaid_;
  QPointer<OrderWatcher> watcher_;
  std::int64_t seenPaidCount_ = 0;
};

// After a payment page was opened: the order is watched and the page shows
// that it is.
void watchOrder(OrderWatchListener& listener, OrderWatcher& watcher, std::int64_t uid,
                const std::string& oid);

}  // namespace tarnix::ui
