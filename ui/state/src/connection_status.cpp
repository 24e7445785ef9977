/*
 * Moves the connection state on from two sides: the UI's own requests and the texts the service
 * sends. A text goes from the sink into a queue, waits there until the model is resumed, and is
 * then split into items that change the state, the counters or the run time, or go on to the
 * callbacks. Handlers run inside this path and may destroy the model, so the loops check a
 * QPointer before they touch members again. Timers bring an unanswered request back to Idle.
 */
#include "ui/state/connection_status.hpp"

#include <fmt/format.h>

#include <QPointer>
#include <variant>

#include "ui/i18n/app_logger.hpp"
#include "ui/state/core_events.hpp"

namespace tarnix::ui {

// What the shell holds while the UI listens. The shell keeps it as long as it
// likes, so it reaches the model only while the model exists.
class CoreEventSink final : public channel::EventSink {
 public:
  explicit CoreEventSink(ConnectionStatusModel* model) : model_(model) {}

  void success(const channel::ChannelValue& event) override {
    if (model_.isNull()) return;
    // Only texts are event lines.
    if (const auto* text = event.get<std::string>()) model_->receiveCoreEvent(*text);
  }

 private:
  QPointer<ConnectionStatusModel> model_;
};

ConnectionStatusModel::ConnectionStatusModel(BridgeClient& bridge, DelayCallback on_delay,
                                             TrafficCallback on_traffic, UiClock& clock,
                                             QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      on_delay_(std::move(on_delay)),
      on_traffic_(std::move(on_traffic)),
      ticker_(clock.createTimer(this, kTick, false)),
      connecting_check_(clock.createTimer(this, kConnectingLimit, true)),
      disconnecting_check_(clock.createTimer(this, kDisconnectingLimit, true)) {
  // Counts ticks instead of measuring time, so the run time is right only as long as each path to
  // Connected sets run_seconds_ and restarts the ticker.
  connect(ticker_, &UiTimer::timeout, this, [this] {
    ++run_seconds_;
    emit changed();
  });
  // The check is not stopped when the core answers, so the status decides. With a start at 0 s and
  // Started at 2 s, the timeout at 6 s finds Connected and does nothing.
  connect(connecting_check_, &UiTimer::timeout, this, [this] {
    if (status_ != TarnixStatus::Connecting) return;
    logDebug("connecting: no answer from the core in time, back to idle");
    resetConnectionStatus();
  });
  connect(disconnecting_check_, &UiTimer::timeout, this, [this] {
    if (status_ != TarnixStatus::DisConnecting) return;
    logDebug("disconnecting: no answer from the core in time, back to idle");
    resetConnectionStatus();
  });
  // The timers exist and paused_ is still true here, so a text that arrives during registration is
  // just queued.
  listenForCoreEvents();
}

void ConnectionStatusModel::listenForCoreEvents() {
  if (!bridge_.messenger().listen(channel::kEventChannel, std::make_unique<CoreEventSink>(this))) {
    logError(fmt::format("Error: no listener served on {}", channel::kEventChannel));
  }
}

void ConnectionStatusModel::startConnecting() {
  status_ = TarnixStatus::Connecting;
  // A new start gets the whole limit, whatever an earlier start left running.
  connecting_check_->start();
  emit changed();
}

void ConnectionStatusModel::startDisconnecting() {
  status_ = TarnixStatus::DisConnecting;
  disconnecting_check_->start();
  emit changed();
}

void ConnectionStatusModel::resetConnectionStatus() {
  tx_ = rx_ = run_seconds_ = 0;
  status_ = TarnixStatus::Idle;
  ticker_->stop();
  emit changed();
}

// Every text goes through the queue, even when events flow, which keeps the order of arrival.
// While a drain runs, its loop picks the new text up.
void ConnectionStatusModel::receiveCoreEvent(std::string text) {
  waiting_.push_back(std::move(text));
  if (!paused_ && !draining_) resumeCoreEvents();
}

void ConnectionStatusModel::resumeCoreEvents() {
  paused_ = false;
  // A handler may call this in the middle of a drain; the outer loop then goes on with the queue.
  if (draining_) return;
  // Texts that arrive while one is applied wait their turn behind it.
  draining_ = true;
  const QPointer<ConnectionStatusModel> self(this);
  while (!waiting_.empty()) {
    // Taken out of the queue before it is applied: the items are views into this local string,
    // which stays valid if the queue grows or the model goes.
    const std::string text = std::move(waiting_.front());
    waiting_.pop_front();
    handleCoreEvents(text);
    // draining_ belongs to the destroyed model, so it must not be reset here.
    if (self.isNull()) return;
  }
  draining_ = false;
}

void ConnectionStatusModel::handleCoreEvents(std::string_view text) {
  const QPointer<ConnectionStatusModel> self(this);
  for (const std::string_view item : splitCoreEvents(text)) {
    // Items applied before the stop keep their effect: "Flow ...|Alived:x|Ping ..." applies the
    // Flow and drops the Ping.
    if (!applyItem(item) || self.isNull()) return;
  }
}

bool ConnectionStatusModel::applyItem(std::string_view item) {
  switch (coreItemKind(item)) {
    case CoreItemKind::Started:
      tx_ = rx_ = run_seconds_ = 0;
      status_ = TarnixStatus::Connected;
      ticker_->start();
      emit changed();
      return true;
    case CoreItemKind::Alived: {
      // A run time that cannot be read ends the whole text.
      const auto seconds = parseAlived(item);
      if (!seconds) return false;
      // Zero or less changes nothing and lets the next items through. "Alived:120" sets the run
      // time to 120, and the restarted ticker makes it 121 one second later.
      if (*seconds > 0) {
        tx_ = rx_ = 0;
        run_seconds_ = *seconds;
        status_ = TarnixStatus::Connected;
        ticker_->start();
        emit changed();
      }
      return true;
    }
    case CoreItemKind::Terminal:
      tx_ = rx_ = run_seconds_ = 0;
      status_ = TarnixStatus::Idle;
      ticker_->stop();
      emit changed();
      return true;
    case CoreItemKind::Sync:
      applySync(item);
      return true;
    case CoreItemKind::Flow:
      applyFlow(item);
      return true;
    case CoreItemKind::Ping:
      applyPing(item);
      return true;
    case CoreItemKind::Other:
      return true;
  }
  return true;
}

void ConnectionStatusModel::applySync(std::string_view item) {
  const auto failed = [item] {
    logError(fmt::format("[MSG] SYNC  msg:{} ,parse failed, igore it!", item));
  };
  const auto counts = parseSync(item);
  if (!counts) {
    // An item with a missing key is dropped without a log line.
    if (counts.error() == CoreItemError::BadValue) failed();
    return;
  }
  logDebug(fmt::format("[MSG] SYNC  msg:{}", item));
  // A missing callback counts the same as no signed-in user.
  const auto total = on_traffic_ ? on_traffic_(counts->flow, counts->pflow) : std::nullopt;
  if (!total) return failed();  // no one signed in
  // A total of 1 keeps the connection, 0 or less ends it. The Connected test also keeps a further
  // Sync from sending a second stop while DisConnecting.
  if (*total >= 1 || status_ != TarnixStatus::Connected) return;

  // The allowance is used up: stop the core.
  logDebug(fmt::format("traffic used up ({}), stopping the core", *total));
  const QPointer<ConnectionStatusModel> self(this);
  const auto result = bridge_.call("stop");
  if (self.isNull()) return;
  // A refused stop leaves the status alone, so the next Sync with a used-up total tries again
  // while still Connected.
  if (!std::holds_alternative<channel::MethodSuccess>(result)) return failed();
  startDisconnecting();
}

void ConnectionStatusModel::applyFlow(std::string_view item) {
  const auto counts = parseFlow(item);
  if (!counts) return;
  logDebug(fmt::format("[MSG] FLOW rx :{} tx:{}", counts->rx, counts->tx));
  // The values replace the old ones and are not added up: rx:10 followed by rx:15 leaves 15.
  tx_ = counts->tx;
  rx_ = counts->rx;
  emit changed();
}

void ConnectionStatusModel::applyPing(std::string_view item) {
  const auto ping = parsePing(item);
  // An unreadable item is dropped silently, while a negative delay is passed on as it is.
  if (!ping) return;
  logDebug(fmt::format("[MSG] PING {}:{}", ping->tag, ping->delay));
  if (on_delay_) on_delay_(ping->tag, ping->delay);
}

ConnectionStatusModel::DelayCallback lineDelayCallback(LinesStore& lines) {
  return [&lines](const std::string& tag, std::int64_t millis) { lines.setDelay(tag, millis); };
}

ConnectionStatusModel::TrafficCallback sessionTrafficCallback(SessionStore& session) {
  // The result goes back unchanged, since applySync decides by it whether to stop the core.
  return [&session](std::int64_t flow, std::int64_t pflow) {
    return session.applyTraffic(flow, pflow);
  };
}

}  // namespace tarnix::ui
