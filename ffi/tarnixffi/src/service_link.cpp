/*
 * Keeps one socket to the service alive on a reader thread and lets other threads send requests
 * over it. The reader connects, writes Hello, publishes the descriptor and then reads frames until
 * the stream ends or a message breaks the order; it then closes the socket and connects again. A
 * caller queues what it is owed, writes its frame and sleeps on the condition variable until the
 * reader stores its answer, the connection count changes, the link stops or time runs out. Where
 * both locks are held, write_mutex_ is taken before state_mutex_.
 */
#include "service_link.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ffi/pipe_codec.hpp"

namespace tarnix::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect; -1 when the service is absent or busy with
// another client.
int connect_once(const std::filesystem::path& pipe) {
  sockaddr_un addr{};
  const std::string& path = pipe.native();
  // The path must be shorter than sun_path, so that the zeroed address still ends it with a NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int poll_timeout_ms(Clock::time_point deadline) {
  // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout and a busy loop. A
  // deadline already past gives 0, and the upper clamp keeps the value within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

std::expected<void, LinkError> write_all(int fd, base::ByteSpan bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return std::unexpected(LinkError::Timeout);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, poll_timeout_ms(deadline)) < 0 && errno != EINTR)
        return std::unexpected(LinkError::NotConnected);
      continue;  // a hang-up shows as a failing send
    }
    return std::unexpected(LinkError::NotConnected);
  }
  return {};
}

// Waits without limit: a drop or stop() shuts the socket down, which ends it.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // The peer closed or the socket was shut down, perhaps in mid-frame. With n == 0 the loop
    // never runs, so an empty payload counts as read.
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Service texts only: nothing the shell sent is ever printed.
void report_drop(const std::string& reason) {
  std::fprintf(stderr, "tarnixffi: dropping the service connection: %s\n", reason.c_str());
}

}  // namespace

ServiceLink::ServiceLink(LinkOptions options) : options_(options) {}

ServiceLink::~ServiceLink() {
  stop();
}

void ServiceLink::start(std::filesystem::path pipe) {
  std::unique_lock lock(state_mutex_);
  if (started_ || stopping_) return;
  // Stored before the thread exists, since run() reads pipe_ without a lock.
  pipe_ = std::move(pipe);
  reader_ = std::thread([this] { run(); });
  // Set only once the thread exists: if creating it throws, a later start() can try again.
  started_ = true;
  cv_.wait_for(lock, options_.first_attempt_limit,
               [&] { return first_attempt_done_ || stopping_.load(); });
}

void ServiceLink::stop() {
  {
    std::lock_guard lock(state_mutex_);
    // Changed under the mutex so that a waiter which has just tested its condition cannot miss the
    // wake-up. It is also set before write_mutex_ is taken below: open_session() then either sees
    // the flag or has already published a descriptor for the shutdown to end.
    stopping_ = true;
    cv_.notify_all();
  }
  {
    std::lock_guard lock(write_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (reader_.joinable()) {
    // An event callback that calls stop() runs on the reader thread, and a thread cannot join
    // itself.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

void ServiceLink::run() {
  pthread_setname_np(pthread_self(), "tarnix-ffi");
  bool first = true;
  while (!stopping_) {
    int fd = connect_once(pipe_);
    if (fd >= 0 && !open_session(fd)) fd = -1;
    std::unique_lock lock(state_mutex_);
    if (first) {
      first = false;
      // Set after open_session(), so when the first attempt succeeds, start() returns with the
      // descriptor published and a request can follow at once.
      first_attempt_done_ = true;
      cv_.notify_all();
    }
    if (fd < 0) {
      // Only a failed attempt waits here; after a drop the loop tries to connect again straight
      // away.
      cv_.wait_for(lock, options_.retry_interval, [&] { return stopping_.load(); });
      continue;
    }
    lock.unlock();
    read_frames(fd);
    close_session(fd);
  }
}

// Publishes the connection with Hello already written, so every request
// written on it follows the Hello.
bool ServiceLink::open_session(int fd) {
  // Takes over fd: it is either published or closed here, so run() only has to forget its copy on
  // failure.
  std::lock_guard lock(write_mutex_);
  auto hello = encode_frame(Hello{kPipeVersion});
  // stop() shuts down only a published descriptor: one opened after it
  // started must not be published.
  if (stopping_ || !hello ||
      !write_all(fd, *hello, Clock::now() + options_.write_limit).has_value()) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void ServiceLink::read_frames(int fd) {
  bool hello_answered = false;
  for (;;) {
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    if (!read_exact(fd, header.data(), header.size())) return;
    auto length = decode_frame_length(header);
    // The length is checked before a buffer of that size is allocated.
    if (!length) return report_drop(length.error().message);
    base::Bytes payload(*length);
    if (!read_exact(fd, payload.data(), payload.size())) return;
    auto msg = decode_payload(payload);
    if (!msg) return report_drop(msg.error().message);
    if (!handle(*msg, hello_answered)) return;
  }
}

// False drops the connection: after a message out of order, answers can no
// longer be matched to requests.
bool ServiceLink::handle(AppMsg& msg, bool& hello_answered) {
  if (auto* event = std::get_if<Event>(&msg)) {
    // Loaded once, so replacing the callback with NULL between the test and the call cannot lead
    // to a NULL call.
    if (auto callback = callback_.load()) {
      try {
        callback(event->line.c_str());
      } catch (...) {
        // A throwing callback must not end the reader.
      }
    }
    return true;
  }
  if (auto* reply = std::get_if<HelloReply>(&msg)) {
    // A different version is reported once per connection, but the connection is kept.
    if (reply->version != kPipeVersion && !hello_answered)
      std::fprintf(stderr, "tarnixffi: service pipe version %u, expected %u\n", reply->version,
                   kPipeVersion);
    hello_answered = true;
    return true;
  }
  if (auto* result = std::get_if<Result>(&msg)) {
    if (!hello_answered) {
      report_drop("result before the hello reply");
      return false;
    }
    return take_result(*result);
  }
  report_drop("unexpected message from the service");
  return false;
}

bool ServiceLink::take_result(const Result& result) {
  std::lock_guard lock(state_mutex_);
  if (owed_.empty()) {
    report_drop("result with no request outstanding");
    return false;
  }
  const Owed owed = owed_.front();
  owed_.pop_front();
  // The entry is already popped, yet its caller is not stranded: returning false makes the reader
  // close the session, and the changed connection count wakes the caller with ConnectionLost.
  if (owed.kind != result.kind) {
    report_drop("result of another kind than the request");
    return false;
  }
  // Nobody would collect the answer to an abandoned request, so storing it would leave it in the
  // map for good.
  if (!owed.abandoned) {
    answers_[owed.seq] = result.code;
    cv_.notify_all();
  }
  return true;
}

void ServiceLink::close_session(int fd) {
  ::shutdown(fd, SHUT_RDWR);  // wakes a caller blocked writing on it
  {
    // Taken only after the shutdown, because a blocked writer holds this lock until its send
    // fails. Closing under it keeps a writer from using a descriptor number that the system may
    // already have given to something else.
    std::lock_guard lock(write_mutex_);
    fd_ = -1;
    ::close(fd);
  }
  std::lock_guard lock(state_mutex_);
  // Tells waiters that their connection is gone. Answers already stored are kept, so a caller
  // whose answer came just before the drop still gets it.
  ++connection_;
  owed_.clear();
  cv_.notify_all();
}

void ServiceLink::abandon(std::uint64_t seq) {
  // Finds nothing when the entry was already popped or cleared with its connection, which is
  // harmless.
  for (auto& owed : owed_) {
    if (owed.seq == seq) owed.abandoned = true;
  }
}

std::expected<std::int32_t, LinkError> ServiceLink::call(const AppMsg& request, std::uint8_t kind) {
  return call(request, kind, options_.result_limit);
}

std::expected<std::int32_t, LinkError> ServiceLink::call(const AppMsg& request, std::uint8_t kind,
                                                         std::chrono::milliseconds limit) {
  auto frame = encode_frame(request);
  if (!frame) return std::unexpected(LinkError::InvalidArgument);
  std::uint64_t seq = 0;
  std::uint64_t connection = 0;
  {
    // Held across both queueing and writing, so owed_ has the same order as the frames on the
    // wire, which take_result() relies on.
    std::lock_guard write_lock(write_mutex_);
    if (fd_ < 0) return std::unexpected(LinkError::NotConnected);
    {
      // Owed before it is written: the answer may arrive before write_all returns.
      std::lock_guard lock(state_mutex_);
      seq = ++next_seq_;
      connection = connection_;
      owed_.push_back({seq, kind, false});
    }
    if (auto written = write_all(fd_, *frame, Clock::now() + options_.write_limit); !written) {
      // Part of a frame may be on the wire: the stream is unusable, so the
      // reader drops it.
      ::shutdown(fd_, SHUT_RDWR);
      std::lock_guard lock(state_mutex_);
      abandon(seq);
      return std::unexpected(written.error());
    }
  }

  std::unique_lock lock(state_mutex_);
  cv_.wait_for(lock, limit, [&] {
    return answers_.contains(seq) || connection_ != connection || stopping_.load();
  });
  // Looked up before the failure causes, so an answer that came together with a drop or at the
  // time limit is still returned.
  if (auto it = answers_.find(seq); it != answers_.end()) {
    const std::int32_t code = it->second;
    answers_.erase(it);
    return code;
  }
  abandon(seq);
  if (connection_ != connection || stopping_) return std::unexpected(LinkError::ConnectionLost);
  return std::unexpected(LinkError::Timeout);
}

std::expected<void, LinkError> ServiceLink::send(const AppMsg& request) {
  auto frame = encode_frame(request);
  if (!frame) return std::unexpected(LinkError::InvalidArgument);
  std::lock_guard write_lock(write_mutex_);
  if (fd_ < 0) return std::unexpected(LinkError::NotConnected);
  auto written = write_all(fd_, *frame, Clock::now() + options_.write_limit);
  // The frame may be cut short; the shutdown ends the reader's wait, and the reader then
  // reconnects.
  if (!written) ::shutdown(fd_, SHUT_RDWR);
  return written;
}

}  // namespace tarnix::ffi
