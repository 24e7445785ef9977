// The library's one connection to the service pipe. A reader thread connects
// (retrying while the service is absent, reconnecting after a drop), announces
// the client with Hello, delivers Event lines to the stored callback and hands
// each Result to the caller waiting for it. Callers write whole frames under
// one write lock, so frames never interleave.
//
// The service answers requests strictly in order, so the n-th Result of a
// connection belongs to the n-th request that expects one. A caller that stops
// waiting leaves its place in that order marked abandoned, and its answer is
// dropped when it comes: a late answer can never reach the next caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ffi/app_msg.hpp"

namespace tarnix::ffi {

enum class LinkError {
  NotConnected,     // no connection, or the request could not be written
  Timeout,          // no answer in time, or the request could not be written in time
  ConnectionLost,   // the connection dropped (or the link stopped) while waiting
  InvalidArgument,  // the request does not fit in a frame
};

struct LinkOptions {
  std::chrono::milliseconds result_limit{30'000};
  std::chrono::milliseconds retry_interval{200};
  // A live service reads promptly; a stalled write means it is stuck.
  std::chrono::milliseconds write_limit{5'000};
  // How long start() waits for the first connection attempt.
  std::chrono::milliseconds first_attempt_limit{2'000};
};

using EventCallback = void (*)(const char* text);

class ServiceLink {
 public:
  explicit ServiceLink(LinkOptions options = {});
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // Starts the reader thread on `pipe` and returns after its first connection
  // attempt (bounded). Later calls, and calls after stop(), do nothing.
  void start(std::filesystem::path pipe);
  // Ends the connection and joins the reader thread; waiting callers return.
  void stop();

  void set_callback(EventCallback callback) { callback_.store(callback); }

  // Sends a request answered by a Result of `kind` and returns its code,
  // waiting at most `limit` (by default the options' result_limit) for it.
  std::expected<std::int32_t, LinkError> call(const AppMsg& request, std::uint8_t kind);
  std::expected<std::int32_t, LinkError> call(const AppMsg& request, std::uint8_t kind,
                                              std::chrono::milliseconds limit);
  // Sends a request that has no answer.
  std::expected<void, LinkError> send(const AppMsg& request);

 private:
  // A request of the current connection still owed a Result.
  struct Owed {
    std::uint64_t seq;
    std::uint8_t kind;
    bool abandoned;
  };

  void run();
  bool open_session(int fd);
  void read_frames(int fd);
  bool handle(AppMsg& msg, bool& hello_answered);
  bool take_result(const Result& result);
  void close_session(int fd);
  void abandon(std::uint64_t seq);  // needs state_mutex_

  const LinkOptions options_;
  std::filesystem::path pipe_;
  std::atomic<EventCallback> callback_{nullptr};
  std::atomic<bool> stopping_{false};

  // Guards fd_ and every write on it. The reader thread alone opens and
  // closes the connection, and changes fd_ only under this lock.
  std::mutex write_mutex_;
  int fd_ = -1;

  // Guards everything below; cv_ signals answers, drops, stop and the first
  // connection attempt.
  std::mutex state_mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool first_attempt_done_ = false;
  std::uint64_t connection_ = 0;  // counts connections closed so far
  std::uint64_t next_seq_ = 0;    // never reset, so answers are never confused across connections
  std::deque<Owed> owed_;
  std::map<std::uint64_t, std::int32_t> answers_;  // by seq, until their caller takes them

  std::thread reader_;
};

}  // namespace tarnix::ffi
