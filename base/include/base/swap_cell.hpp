// A shared value that one writer replaces as a whole while any number of
// readers take counted references to it. Readers never wait for the writer
// or for each other; the writer, after swapping in the new value, waits for
// the readers that were in the middle of taking the old one, so no reader can
// touch a freed value. A reader's reference keeps its value alive as long as
// it likes.
//
// Readers announce themselves in one of two counters chosen by the current
// epoch; the writer flips the epoch after the swap and waits for the old
// epoch's counter to drain. Readers that arrive after the flip see the new
// value, so the wait ends even under a constant stream of readers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnix::base {

template <class T>
class SwapCell {
 public:
  explicit SwapCell(std::shared_ptr<const T> value)
      : current_(new std::shared_ptr<const T>(std::move(value))) {}
  ~SwapCell() { delete current_.load(); }
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  std::shared_ptr<const T> load() const {
    unsigned epoch;
    for (;;) {
      epoch = epoch_.load();
      readers_[epoch & 1].fetch_add(1);
      if (epoch_.load() == epoch) break;
      readers_[epoch & 1].fetch_sub(1);  // the writer flipped in between
    }
    std::shared_ptr<const T> out = *current_.load();
    readers_[epoch & 1].fetch_sub(1);
    return out;
  }

  void store(std::shared_ptr<const T> value) {
    auto* next = new std::shared_ptr<const T>(std::move(value));
    std::lock_guard lock(writer_);
    auto* old = current_.exchange(next);
    const unsigned epoch = epoch_.fetch_add(1);
    while (readers_[epoch & 1].load() != 0)
      std::this_thread::yield();
    delete old;
  }

 private:
  std::atomic<std::shared_ptr<const T>*> current_;
  mutable std::atomic<unsigned> epoch_{0};
  mutable std::atomic<int> readers_[2] = {0, 0};
  std::mutex writer_;  // writers take turns; readers never touch it
};

}  // namespace tarnix::base
