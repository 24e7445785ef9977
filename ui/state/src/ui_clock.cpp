/*
 * Supplies timers and the current time through one interface, once from Qt's event loop and once
 * from a clock moved by hand. singleShot builds on createTimer and so works with both. In the
 * manual clock a started timer notes its due time, and advance steps from one due time to the
 * next, firing each timer at its own moment. Timers belong to the owner passed in, and the manual
 * clock only watches them.
 */
#include "ui/state/ui_clock.hpp"

#include <QTimer>
#include <algorithm>
#include <optional>

namespace tarnix::ui {

void UiClock::singleShot(QObject* owner, std::chrono::milliseconds delay,
                         std::function<void()> action) {
  UiTimer* timer = createTimer(owner, delay, true);
  // The timer is the connection's context and a child of the owner: when the owner is deleted, the
  // timer goes too and the action does not run.
  QObject::connect(timer, &UiTimer::timeout, timer, [timer, action = std::move(action)] {
    // Has to come before the action, which may delete the owner and the timer with it; the pointer
    // must not be touched after that.
    timer->deleteLater();
    action();
  });
  timer->start();
}

namespace {

class QtUiTimer final : public UiTimer {
 public:
  QtUiTimer(QObject* owner, std::chrono::milliseconds interval, bool single_shot)
      : UiTimer(owner), timer_(this) {
    // Qt's default coarse timers may be off by about 5 percent of the interval.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(interval);
    timer_.setSingleShot(single_shot);
    QObject::connect(&timer_, &QTimer::timeout, this, &UiTimer::timeout);
  }

  void start() override { timer_.start(); }
  void stop() override { timer_.stop(); }
  bool isActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};

class QtUiClock final : public UiClock {
 public:
  // The steady clock does not jump when the system time is set, so differences between two
  // readings stay meaningful.
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  UiTimer* createTimer(QObject* owner, std::chrono::milliseconds interval,
                       bool single_shot) override {
    return new QtUiTimer(owner, interval, single_shot);
  }
};

}  // namespace

UiClock& systemUiClock() {
  static QtUiClock clock;
  return clock;
}

class ManualUiTimer final : public UiTimer {
 public:
  ManualUiTimer(QObject* owner, ManualUiClock& clock, std::chrono::milliseconds interval,
                bool single_shot)
      : UiTimer(owner), clock_(clock), interval_(interval), single_shot_(single_shot) {}

  // Starting a running timer moves its due time and gives it a new sequence number, so it queues
  // behind timers started earlier for the same moment.
  void start() override {
    due_ = clock_.now() + interval_;
    sequence_ = clock_.nextSequence();
  }
  void stop() override { due_.reset(); }
  bool isActive() const override { return due_.has_value(); }

  const std::optional<UiClock::TimePoint>& due() const { return due_; }
  std::uint64_t sequence() const { return sequence_; }

  // Needs a due time, which advance makes sure of. The state is updated before the signal, so a
  // stop or start made by a slot stands. Nothing is touched after it, so a slot may also delete
  // the timer.
  void fire() {
    if (single_shot_) {
      due_.reset();
    } else {
      // A periodic timer of no interval would fire for ever at one moment.
      *due_ += std::max(interval_, std::chrono::milliseconds(1));
    }
    emit timeout();
  }

 private:
  ManualUiClock& clock_;
  std::chrono::milliseconds interval_;
  bool single_shot_;
  std::optional<UiClock::TimePoint> due_;
  std::uint64_t sequence_ = 0;
};

UiTimer* ManualUiClock::createTimer(QObject* owner, std::chrono::milliseconds interval,
                                    bool single_shot) {
  auto* timer = new ManualUiTimer(owner, *this, interval, single_shot);
  // Kept as a QPointer, which turns null when the owner deletes the timer.
  timers_.emplace_back(timer);
  return timer;
}

// Picks the earliest timer due up to and including the target, again after each firing, because a
// slot may start, stop or delete timers. At equal times the lower sequence number goes first.
void ManualUiClock::advance(std::chrono::milliseconds step) {
  const TimePoint target = now_ + step;
  for (;;) {
    // Done in each round: the slot that just ran may have deleted timers, and the cast below needs
    // live ones.
    std::erase_if(timers_, [](const QPointer<UiTimer>& t) { return t.isNull(); });
    ManualUiTimer* next = nullptr;
    for (const auto& entry : timers_) {
      auto* timer = static_cast<ManualUiTimer*>(entry.data());
      if (!timer->due() || *timer->due() > target) continue;
      if (next == nullptr || *timer->due() < *next->due() ||
          (*timer->due() == *next->due() && timer->sequence() < next->sequence())) {
        next = timer;
      }
    }
    if (next == nullptr) break;
    // The time is set before firing, so a timer started by a slot counts from that moment: 30 ms
    // started at 250 is due at 280.
    now_ = *next->due();
    next->fire();
  }
  now_ = target;
}

std::size_t ManualUiClock::activeTimers() const {
  return static_cast<std::size_t>(std::ranges::count_if(
      timers_, [](const QPointer<UiTimer>& t) { return !t.isNull() && t->isActive(); }));
}

}  // namespace tarnix::ui
