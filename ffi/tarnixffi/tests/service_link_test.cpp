// The link against a scripted service that plays the service's side of the
// pipe, so that orders, drops and silences can be chosen frame by frame.
#include "service_link.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ffi/pipe_codec.hpp"
#include "test_support/service_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::ffi {
namespace {

using namespace std::chrono_literals;

// The service's side of the pipe: one listening socket, one client at a time.
class ScriptedService {
 public:
  // Listening begins in the constructor, so a link started afterwards can connect before accept()
  // is called. Failures are recorded with ADD_FAILURE because the ASSERT macros return a
  // value-less result and cannot be used in a constructor.
  explicit ScriptedService(const std::filesystem::path& path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
  }
  ~ScriptedService() {
    drop();
    ::close(listen_fd_);
  }

  // Takes the next client in place of the current one; false when none comes.
  bool accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The poll puts a limit on the wait; accept4 alone would block the test for good when no
    // client comes.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    client_ = test::PipeClient(fd);
    return true;
  }

  // Takes the next client and answers its Hello.
  ::testing::AssertionResult greet() {
    // Each failed step returns its own message, so a failing test shows how far the greeting got.
    // The reply matters: without it the link treats the first Result as out of order and drops the
    // connection.
    if (!accept()) return ::testing::AssertionFailure() << "no client connected";
    auto hello = read();
    if (hello != AppMsg{Hello{kPipeVersion}})
      return ::testing::AssertionFailure() << "the client did not open with Hello";
    if (!send(HelloReply{kPipeVersion})) return ::testing::AssertionFailure() << "send failed";
    return ::testing::AssertionSuccess();
  }

  std::optional<AppMsg> read(std::chrono::milliseconds limit = 10s) { return client_.read(limit); }
  bool send(const AppMsg& msg) { return client_.send(msg); }
  bool send_raw(base::ByteSpan bytes) { return client_.send_raw(bytes); }
  // True when the client closes its end within `limit`; what it sent is skipped.
  bool wait_closed(std::chrono::milliseconds limit = 10s) { return client_.wait_closed(limit); }
  void drop() { client_.close(); }

 private:
  int listen_fd_ = -1;
  test::PipeClient client_;
};

// What the event callback received.
struct Received {
  // Guards the lines, which the link's reader thread adds while the test thread waits for them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// Global because the callback is a plain function pointer with no context argument. It is never
// destroyed, so a reader thread still running at exit finds it.
Received& received() {
  static auto* r = new Received;
  return *r;
}

void collect(const char* text) {
  auto& r = received();
  std::lock_guard lock(r.mutex);
  // Makes a copy, since the text belongs to the event and is gone once the callback returns.
  r.lines.emplace_back(text);
  r.cv.notify_all();
}

// The lines received so far once there are at least `n` (bounded), then forgets them.
std::vector<std::string> take_lines(std::size_t n) {
  auto& r = received();
  std::unique_lock lock(r.mutex);
  // When the time runs out, the lines at hand are returned, so the test fails on its comparison
  // instead of hanging.
  r.cv.wait_for(lock, 10s, [&] { return r.lines.size() >= n; });
  auto lines = std::move(r.lines);
  // A moved-from vector has no guaranteed contents; clearing it makes the next wait start from
  // zero lines.
  r.lines.clear();
  return lines;
}

using Code = std::expected<std::int32_t, LinkError>;
using Sent = std::expected<void, LinkError>;

// Gives each test its own directory, socket and listening service. The members depend on one
// another in the order of their declaration, and a link made inside a test is gone before the
// service is destroyed.
class tarnixffiLink : public ::testing::Test {
 protected:
  // The line store outlives each test, so leftovers of the previous one are thrown away; asking
  // for 0 lines does not wait.
  void SetUp() override { take_lines(0); }

  // A started link that the scripted service has greeted.
  std::unique_ptr<ServiceLink> linked(LinkOptions options = {}) {
    // One thread can play both sides: connecting to a listening Unix socket succeeds before it is
    // accepted, and the Hello waits in the socket buffer until greet() reads it.
    auto link = std::make_unique<ServiceLink>(options);
    link->set_callback(&collect);
    link->start(pipe_);
    EXPECT_TRUE(service_.greet());
    return link;
  }

  // A call made on another thread, since it blocks until answered.
  static std::future<Code> call_async(ServiceLink& link, AppMsg request, std::uint8_t kind) {
    // The link is captured by reference and must outlive the call. Tests declare it before the
    // future, whose destructor waits for the call to end.
    return std::async(std::launch::async, [&link, request = std::move(request), kind] {
      return link.call(request, kind);
    });
  }

  test::TempDir dir_{"tarnixffi-link"};
  std::filesystem::path pipe_ = dir_.path() / "pipe";
  ScriptedService service_{pipe_};
};

TEST_F(tarnixffiLink, EventsAndAnswersKeepTheirOrder) {
  auto link = linked();
  auto tun = call_async(*link, StartTun{"out"}, kResultStart);
  // Having read the request, the service knows it is already queued as owed, so the Result sent
  // next has a request to match.
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"out"}});
  for (const char* line : {"a|", "b|"})
    ASSERT_TRUE(service_.send(Event{line}));
  ASSERT_TRUE(service_.send(Result{kResultStart, 7}));
  ASSERT_TRUE(service_.send(Event{"c|"}));
  // The code passes through unchanged, though events came before it on the same stream.
  EXPECT_EQ(tun.get(), Code{7});
  // "c|" was sent after the answer, so it may still be on its way when the call returns; waiting
  // for three lines covers that.
  EXPECT_EQ(take_lines(3), (std::vector<std::string>{"a|", "b|", "c|"}));

  auto setup = call_async(*link, ffi::Setup{"env", "config"}, kResultSetup);
  ASSERT_EQ(service_.read(), (AppMsg{ffi::Setup{"env", "config"}}));
  // A negative code is an ordinary answer to the link; judging it is left to the caller.
  ASSERT_TRUE(service_.send(Result{kResultSetup, -5}));
  EXPECT_EQ(setup.get(), Code{-5});

  ASSERT_EQ(link->send(Stop{}), Sent{});
  EXPECT_EQ(service_.read(), AppMsg{Stop{}});
}

TEST_F(tarnixffiLink, EventsWithoutCallbackAreDroppedAndANewCallbackTakesOver) {
  auto link = linked();
  // linked() has stored the collecting callback, so it is removed again first.
  link->set_callback(nullptr);
  auto tun = call_async(*link, StartTun{"out"}, kResultStart);
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"out"}});
  ASSERT_TRUE(service_.send(Event{"dropped|"}));
  ASSERT_TRUE(service_.send(Result{kResultStart, 1}));
  ASSERT_EQ(tun.get(), Code{1});  // so the reader is past the dropped line

  link->set_callback(&collect);
  ASSERT_TRUE(service_.send(Event{"kept|"}));
  // Exactly one line: had "dropped|" been kept for later delivery, it would show up here.
  EXPECT_EQ(take_lines(1), std::vector<std::string>{"kept|"});
}

TEST_F(tarnixffiLink, LateAnswerNeverReachesTheNextCaller) {
  auto link = linked();
  // Nobody answers within 50 ms, so the call gives up but its place in the queue stays, marked
  // abandoned.
  EXPECT_EQ(link->call(StartTun{"slow"}, kResultStart, 50ms),
            Code{std::unexpected(LinkError::Timeout)});
  auto next = call_async(*link, StartTun{"next"}, kResultStart);
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"slow"}});
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"next"}});
  // 111 is matched to "slow" and thrown away, and 222 goes to "next". Without the abandoned place,
  // the second caller would have been given 111.
  ASSERT_TRUE(service_.send(Result{kResultStart, 111}));
  ASSERT_TRUE(service_.send(Result{kResultStart, 222}));
  EXPECT_EQ(next.get(), Code{222});
}

TEST_F(tarnixffiLink, DropEndsTheWaitAndTheLinkReconnects) {
  auto link = linked();
  auto tun = call_async(*link, StartTun{"out"}, kResultStart);
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"out"}});
  service_.drop();
  // The caller returns because of the drop, long before the default limit of 30 seconds.
  EXPECT_EQ(tun.get(), Code{std::unexpected(LinkError::ConnectionLost)});

  // Nothing starts the link again here; its reader has connected anew by itself, with a fresh
  // Hello.
  ASSERT_TRUE(service_.greet());
  auto setup = call_async(*link, ffi::Setup{"env", "config"}, kResultSetup);
  ASSERT_EQ(service_.read(), (AppMsg{ffi::Setup{"env", "config"}}));
  ASSERT_TRUE(service_.send(Result{kResultSetup, 0}));
  EXPECT_EQ(setup.get(), Code{0});
}

// After any of these, answers can no longer be matched to requests.
TEST_F(tarnixffiLink, MessagesOutOfTurnDropTheConnection) {
  auto link = linked();
  // The two hand-written frames begin with a four-byte length, high byte first. The first
  // announces one byte, 0x0B. The second announces 4,194,305 bytes and sends none of them, so the
  // link has to refuse the length alone.
  const struct {
    const char* name;
    base::Bytes bytes;
  } cases[] = {
      {"result_with_nothing_owed", *encode_frame(Result{kResultStart, 1})},
      {"request_from_the_service", *encode_frame(Stop{})},
      {"unknown_variant", {0x00, 0x00, 0x00, 0x01, 0x0B}},
      {"length_over_limit", {0x00, 0x40, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_.send_raw(c.bytes));
    EXPECT_TRUE(service_.wait_closed());
    // The link must come back after each case, which also gives the next case a fresh connection.
    ASSERT_TRUE(service_.greet());
  }

  {
    SCOPED_TRACE("result_of_the_other_kind");
    auto setup = call_async(*link, ffi::Setup{"env", "config"}, kResultSetup);
    ASSERT_EQ(service_.read(), (AppMsg{ffi::Setup{"env", "config"}}));
    ASSERT_TRUE(service_.send(Result{kResultStart, 0}));
    // The code 0 in the mismatched Result must not reach the caller, who would take it for a
    // successful setup.
    EXPECT_EQ(setup.get(), Code{std::unexpected(LinkError::ConnectionLost)});
    ASSERT_TRUE(service_.greet());
  }
  {
    SCOPED_TRACE("result_before_the_hello_reply");
    // This case needs a connection whose Hello is still unanswered, so the greeted one is dropped
    // and the next is accepted without a reply.
    service_.drop();
    ASSERT_TRUE(service_.accept());
    ASSERT_EQ(service_.read(), AppMsg{Hello{kPipeVersion}});
    ASSERT_TRUE(service_.send(Result{kResultSetup, 0}));
    EXPECT_TRUE(service_.wait_closed());
    ASSERT_TRUE(service_.greet());
  }
}

TEST_F(tarnixffiLink, WithoutServiceCallsFailAtOnceUntilOneListens) {
  const auto later = dir_.path() / "later";
  ServiceLink link;
  // No socket exists at this path, so start() returns once its first attempt has failed, and the
  // reader goes on trying.
  link.start(later);
  // The call fails on the missing descriptor without waiting for the result limit.
  EXPECT_EQ(link.call(StartTun{"out"}, kResultStart),
            Code{std::unexpected(LinkError::NotConnected)});
  EXPECT_EQ(link.send(Stop{}), Sent{std::unexpected(LinkError::NotConnected)});

  // The service appears only now; one of the link's retries, 200 ms apart, finds it.
  ScriptedService service(later);
  EXPECT_TRUE(service.greet());
}

TEST_F(tarnixffiLink, StalledWriteIsBoundedAndDropsTheConnection) {
  LinkOptions options;
  options.write_limit = 50ms;
  auto link = linked(options);
  // Far more than the socket buffers hold, and the service reads nothing.
  const std::string config(3 * 1024 * 1024, 'c');
  // The text still fits a frame, or the result would be InvalidArgument. The timeout comes from
  // the 50 ms write limit, not from waiting for an answer.
  EXPECT_EQ(link->call(ffi::Setup{"env", config}, kResultSetup),
            Code{std::unexpected(LinkError::Timeout)});
  // Part of the frame has arrived and is skipped; what counts is that the link gives up this
  // stream.
  EXPECT_TRUE(service_.wait_closed());
  EXPECT_TRUE(service_.greet());
}

TEST_F(tarnixffiLink, SecondStartKeepsTheOneConnection) {
  auto link = linked();
  link->start(pipe_);
  // A second connection would wait in the listen queue and be accepted within these 300 ms.
  EXPECT_FALSE(service_.accept(300ms));
  // The first connection must also still carry requests and answers.
  auto tun = call_async(*link, StartTun{"out"}, kResultStart);
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"out"}});
  ASSERT_TRUE(service_.send(Result{kResultStart, 3}));
  EXPECT_EQ(tun.get(), Code{3});
}

TEST_F(tarnixffiLink, StopReleasesTheWaiterAndCloses) {
  auto link = linked();
  auto tun = call_async(*link, StartTun{"out"}, kResultStart);
  ASSERT_EQ(service_.read(), AppMsg{StartTun{"out"}});
  // Joins the reader, which closes the session before it ends. The descriptor is therefore gone
  // when stop() returns, and the send below fails as not connected.
  link->stop();
  EXPECT_EQ(tun.get(), Code{std::unexpected(LinkError::ConnectionLost)});
  EXPECT_EQ(link->send(Stop{}), Sent{std::unexpected(LinkError::NotConnected)});
  EXPECT_TRUE(service_.wait_closed());
}

}  // namespace
}  // namespace tarnix::ffi
