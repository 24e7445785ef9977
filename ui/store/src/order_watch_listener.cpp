/*
 * Shows the "Querying order" text for a page and follows one order watcher. watchOrder() queues
 * the order first and then lets the listener connect and show the text. On each change the
 * listener compares paid counts, which tells a payment from an order that merely dropped out. The
 * page is its parent, so closing the page runs the destructor.
 */
#include "ui/store/order_watch_listener.hpp"

#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

OrderWatchListener::OrderWatchListener(QWidget* page, PageContext& context,
                                       std::function<void()> afterPaid)
    : QObject(page), context_(context), afterPaid_(std::move(afterPaid)) {}

OrderWatchListener::~OrderWatchListener() {
  // Leaving the page closes its "Querying order", not what another page
  // shows meanwhile.
  Overlay* overlay = context_.overlay;
  if (watcher_ && overlay != nullptr && overlay->kind() == Overlay::Kind::Loading &&
      overlay->text() == context_.texts.qtext(kQueryingOrder)) {
    overlay->close();
  }
}

void OrderWatchListener::showQueryingOrder(OrderWatcher& watcher) {
  if (!watcher_) {
    watcher_ = &watcher;
    // The count at this moment is the baseline, so payments made earlier do not run afterPaid_.
    seenPaidCount_ = watcher.paidCount();
    connect(&watcher, &OrderWatcher::changed, this, &OrderWatchListener::watcherChanged);
  }
  if (context_.overlay != nullptr) {
    context_.overlay->close();
    context_.overlay->showLoading(context_.texts.qtext(kQueryingOrder), /*closeOnTap=*/true);
  }
}

void OrderWatchListener::watcherChanged() {
  if (!watcher_) return;
  if (watcher_->paidCount() == seenPaidCount_) {
    // Nothing was paid and nothing is left to wait for, so the text goes; while other orders are
    // pending it stays.
    if (watcher_->pending().empty() && context_.overlay != nullptr) context_.overlay->close();
    return;
  }
  // The watcher's "Pay Success!" is on the overlay: it stays.
  seenPaidCount_ = watcher_->paidCount();
  if (afterPaid_) afterPaid_();
}

void watchOrder(OrderWatchListener& listener, OrderWatcher& watcher, std::int64_t uid,
                const std::string& oid) {
  watcher.addWatchedOrder(uid, oid);
  listener.showQueryingOrder(watcher);
}

}  // namespace tarnix::ui
