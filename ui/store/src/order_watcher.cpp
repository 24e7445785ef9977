/*
 * Polls the state of orders until they are paid, ended or timed out. Adding an order starts a
 * chain of timed passes; each pass queries the pending orders one after another and schedules the
 * next until the list is empty. polling_ stays set during the whole chain, so there is one chain
 * at a time. Listeners get changed() and read paidCount() to see whether it was a payment.
 */
#include "ui/store/order_watcher.hpp"

#include <fmt/format.h>

#include <QPointer>
#include <algorithm>

#include "ui/api/endpoints.hpp"
#include "ui/i18n/app_localizations.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kPaySuccess{"Pay Success!", "支付成功"};

template <class T>
void detachOrderTask(QCoro::Task<T> task) {
  [[maybe_unused]] auto dropped = std::move(task);
}

}  // namespace

// Without a query function the real order request is used; passing one replaces it.
OrderWatcher::OrderWatcher(UiClock& clock, OnPaid onPaid, QueryOrder query, QObject* parent)
    : QObject(parent),
      clock_(clock),
      onPaid_(std::move(onPaid)),
      query_(query ? std::move(query) : QueryOrder(&apiOrderInfo)),
      lastAddedAt_(clock.now()) {}

bool OrderWatcher::isPending(const std::string& oid) const {
  return std::ranges::any_of(pending_, [&](const PendingOrder& o) { return o.oid == oid; });
}

bool OrderWatcher::eraseOrder(const std::string& oid) {
  return std::erase_if(pending_, [&](const PendingOrder& o) { return o.oid == oid; }) > 0;
}

void OrderWatcher::addWatchedOrder(std::int64_t uid, const std::string& oid) {
  const UiClock::TimePoint now = clock_.now();
  lastAddedAt_ = now;
  const UiClock::TimePoint expiresAt = now + kOrderLifetime;
  // An order added again keeps its place and just gets a new expiry time, so it is not queried
  // twice in a pass.
  auto known = std::ranges::find_if(pending_, [&](const PendingOrder& o) { return o.oid == oid; });
  if (known != pending_.end()) {
    known->expiresAt = expiresAt;
  } else {
    // The oldest goes quietly: its page learns nothing more of it.
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_.push_back(PendingOrder{uid, oid, expiresAt});
  }
  logDebug(fmt::format("payment watch order:{}, pending:{}", oid, pending_.size()));
  if (!polling_) {
    polling_ = true;
    scheduleNextPass();
  }
}

void OrderWatcher::removeWatchedOrder(const std::string& oid) {
  if (eraseOrder(oid)) emit changed();
}

void OrderWatcher::scheduleNextPass() {
  // The pace depends on the latest addition, not on the age of each order: one new order brings
  // all of them back to the quick pace.
  const bool quiet = clock_.now() - lastAddedAt_ >= kSlowAfter;
  const std::chrono::milliseconds delay = quiet ? kSlowPass : kQuickPass;
  clock_.singleShot(this, delay, [this] { detachOrderTask(runPass()); });
}

QCoro::Task<void> OrderWatcher::runPass() {
  QPointer<OrderWatcher> self = this;
  // Orders added during the pass wait for the next one; orders removed
  // meanwhile are skipped.
  std::vector<std::string> snapshot;
  for (const PendingOrder& order : pending_)
    snapshot.push_back(order.oid);
  for (const std::string& oid : snapshot) {
    auto current =
        std::ranges::find_if(pending_, [&](const PendingOrder& o) { return o.oid == oid; });
    if (current == pending_.end()) continue;
    if (current->expiresAt < clock_.now()) {
      logDebug(fmt::format("payment order:{} timeout", oid));
      pending_.erase(current);
      emit changed();
      continue;
    }
    // queryOrder() takes the order by value, because pending_ can change during the wait and leave
    // this iterator invalid.
    auto asking = queryOrder(*current);
    co_await std::move(asking);
    if (!self) co_return;
  }
  if (pending_.empty()) {
    polling_ = false;
  } else {
    scheduleNextPass();
  }
}

QCoro::Task<void> OrderWatcher::queryOrder(PendingOrder order) {
  QPointer<OrderWatcher> self = this;
  auto call = query_(order.uid, order.oid);
  const auto answer = co_await std::move(call);
  if (!self) co_return;
  // A failed request or an error code leaves the order pending, so the next pass asks again until
  // it expires.
  if (!answer) {
    logDebug(fmt::format("payment query order:{} err:{}", order.oid, enumText(answer.error())));
    co_return;
  }
  if (answer->code != 0 || !answer->data) {
    logDebug(fmt::format("payment query order:{} code:{}", order.oid, answer->code));
    co_return;
  }
  const std::string& status = answer->data->status;
  if (status == "successed") {
    logDebug(fmt::format("payment order:{} successed", order.oid));
    eraseOrder(order.oid);
    // Raised before changed() is sent, since the listener compares this count. The success text
    // also comes first, and the listener then leaves it on the overlay.
    ++paidCount_;
    if (onPaid_) onPaid_();
    if (overlay_ != nullptr) {
      overlay_->showSuccess(resolveAppLocale().qtext(kPaySuccess),
                            {.stay = OverlayStay::ThreeSeconds});
    }
    emit changed();
  } else if (status == "canceled" || status == "expired" || status == "failed") {
    logDebug(fmt::format("payment order:{} {}", order.oid, status));
    // The count stays the same here, so listeners see an order that ended without payment.
    removeWatchedOrder(order.oid);
  }
}

}  // namespace tarnix::ui
