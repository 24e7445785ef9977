// A value behind a lock that carries a broken flag. The flag is set when a
// holder leaves abnormally (an exception unwinds through its guard) and is
// never cleared; later users still obtain the lock, see broken() and change
// nothing. Holders never wait on I/O while holding it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace tarnix::core {

template <class T>
class Breakable {
 public:
  template <class... A>
  explicit Breakable(A&&... args) : value_(std::forward<A>(args)...) {}

  class WriteGuard {
   public:
    explicit WriteGuard(Breakable& b)
        : b_(b), lock_(b.mutex_), unwinding_(std::uncaught_exceptions()) {}
    ~WriteGuard() {
      if (std::uncaught_exceptions() > unwinding_) b_.broken_.store(true);
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    bool broken() const { return b_.broken_.load(); }
    T& operator*() { return b_.value_; }
    T* operator->() { return &b_.value_; }

   private:
    Breakable& b_;
    std::unique_lock<std::shared_mutex> lock_;
    int unwinding_;
  };

  class ReadGuard {
   public:
    explicit ReadGuard(Breakable& b) : b_(b), lock_(b.mutex_) {}
    bool broken() const { return b_.broken_.load(); }
    const T& operator*() const { return b_.value_; }
    const T* operator->() const { return &b_.value_; }

   private:
    Breakable& b_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  WriteGuard write() { return WriteGuard(*this); }
  ReadGuard read() { return ReadGuard(*this); }

  // For tests of the broken-lock paths.
  void mark_broken() { broken_.store(true); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace tarnix::core
