// Time as the UI's models see it: a steady "now" and timers that live inside
// the object they serve. The application runs on the real clock (QTimer and
// the steady clock); tests drive a manual clock whose time moves only when
// they advance it, so that rules of seconds are checked in milliseconds.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarnix::ui {

// A timer made by a UiClock. It is a child of its owner: it goes when the
// owner goes, so it never fires into an object that is gone.
class UiTimer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // (Re)starts the timer: its next timeout is one interval from now, whether
  // it ran before or not.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;

 signals:
  void timeout();
};

class UiClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~UiClock() = default;

  virtual TimePoint now() const = 0;

  // A stopped timer owned by `owner` (which must not be null). A single-shot
  // timer stops before it signals; a periodic one signals once per interval.
  virtual UiTimer* createTimer(QObject* owner, std::chrono::milliseconds interval,
                               bool single_shot) = 0;

  // Calls `action` once after `delay`, unless `owner` is gone by then.
  void singleShot(QObject* owner, std::chrono::milliseconds delay, std::function<void()> action);
};

// The application's clock: QTimer (precise) on the current thread's event
// loop and the steady clock. One instance serves the whole run.
UiClock& systemUiClock();

class ManualUiTimer;

// A clock for tests. Time starts at an arbitrary point and moves only in
// advance(); timers it made must not outlive it.
class ManualUiClock final : public UiClock {
 public:
  TimePoint now() const override { return now_; }
  UiTimer* createTimer(QObject* owner, std::chrono::milliseconds interval,
                       bool single_shot) override;

  // Moves time forward by `step`, firing every timeout that falls due on the
  // way in time order (timeouts due at the same moment in the order their
  // timers were started), each at its own moment: a timer that a handler
  // starts or stops on the way takes part with its new schedule.
  void advance(std::chrono::milliseconds step);

  // How many of its timers run.
  std::size_t activeTimers() const;

 private:
  friend class ManualUiTimer;
  std::uint64_t nextSequence() { return ++sequence_; }

  TimePoint now_{std::chrono::hours(1)};
  std::uint64_t sequence_ = 0;
  std::vector<QPointer<UiTimer>> timers_;  // all ManualUiTimer
};

}  // namespace tarnix::ui
