// The orders the user started and has not been told the end of. After a
// checkout or a renewal has opened its payment page the backend does not tell
// the program when the user pays: the watcher asks for each pending order
// every 5 s (every 10 s once 2 minutes passed without a new order), one
// request at a time in the order the orders came, until the backend reports
// it paid, cancelled, expired or failed, or 5 minutes after its last add. It
// lives for the whole run, so an order started on a page that was then closed
// is still followed. Listeners hear every change (`changed`).
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/api/api_client.hpp"
#include "ui/api/records/orders.hpp"
#include "ui/state/ui_clock.hpp"

namespace tarnix::ui {

class Overlay;

struct PendingOrder {
  std::int64_t uid = 0;
  std::string oid;
  UiClock::TimePoint expiresAt;
};

class OrderWatcher : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kOrderLifetime{300};
  static constexpr std::chrono::seconds kQuickPass{5};
  static constexpr std::chrono::seconds kSlowPass{10};
  // Without a new order for this long the passes slow down.
  static constexpr std::chrono::seconds kSlowAfter{120};
  static constexpr std::size_t kMaxPending = 5;

  // One status request (the backend's order_info by default).
  using QueryOrder = std::function<ApiTask<OrderStatus>(std::int64_t uid, std::string oid)>;
  // Runs once for every paid order, not awaited.
  using OnPaid = std::function<void()>;

  OrderWatcher(UiClock& clock, OnPaid onPaid, QueryOrder query = {}, QObject* parent = nullptr);

  // Where "Pay Success!" shows; none: nowhere.
  void setOverlay(Overlay* overlay) { overlay_ = overlay; }

  // Starts or renews the watch of an order: it is pending for 5 minutes from
  // now. A sixth order pushes out the oldest one.
  void addWatchedOrder(std::int64_t uid, const std::string& oid);
  // Tells the listeners only when the order was pending.
  void removeWatchedOrder(const std::string& oid);

  // Oldest first.
  const std::vector<PendingOrder>& pending() const { return pending_; }
  bool isPending(const std::string& oid) const;
  bool polling() const { return polling_; }
  std::int64_t paidCount() const { return paidCount_; }

 signals:
  void changed();

 private:
  // One pass over the pending orders after the wait; the next wait is
  // scheduled at its end while orders are pending.
  void scheduleNextPass();
  QCoro::Task<void> runPass();
  QCoro::Task<void> queryOrder(PendingOrder order);
  bool eraseOrder(const std::string& oid);

  UiClock& clock_;
  OnPaid onPaid_;
  QueryOrder query_;
  Overlay* overlay_ = nullptr;
  std::vector<PendingOrder> pending_;  // insertion order
  UiClock::TimePoint lastAddedAt_;
  bool polling_ = false;
  std::int64_t paidCount_ = 0;
};

}  // namespace tarnix::ui
