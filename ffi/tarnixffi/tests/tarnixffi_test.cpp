// The shared library as the shell uses it, against the real service.
//
// The library keeps one link per process and reads TARNIX_PIPE once, when the
// link starts: every test of this program shares one pipe path, and one that
// ends the service leaves the next to start a new one there.
#include "tarnixffi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/service_process.hpp"

#ifndef TARNIXFFI_LIBRARY_FILE
#error "TARNIXFFI_LIBRARY_FILE must name the library file"
#endif

namespace tarnix::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What one event callback received, and on which threads.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

Received& sink(int which) {
  static auto* sinks = new Received[2];
  return sinks[which];
}

void record(int which, const char* text) {
  auto& r = sink(which);
  std::lock_guard lock(r.mutex);
  r.lines.emplace_back(text);
  r.threads.push_back(std::this_thread::get_id());
  r.cv.notify_all();
}
void on_event(const char* text) {
  record(0, text);
}
void on_event_other(const char* text) {
  record(1, text);
}

struct Taken {
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

// What a callback received once it has at least `n` lines (bounded), then forgets it.
Taken take(std::size_t n, int which = 0) {
  auto& r = sink(which);
  std::unique_lock lock(r.mutex);
  r.cv.wait_for(lock, 10s, [&] { return r.lines.size() >= n; });
  Taken taken{std::move(r.lines), std::move(r.threads)};
  r.lines.clear();
  r.threads.clear();
  return taken;
}

bool is_library_code(std::int32_t code) {
  return code >= TARNIX_FFI_NOT_CONNECTED && code <= TARNIX_FFI_INTERNAL_ERROR;
}

std::string sha256sum(const std::string& file) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + file + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
      out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

class tarnixffi : public ::testing::Test {
 protected:
  // Once per process, also when the tests are repeated: the link keeps the
  // pipe path it started with.
  static void SetUpTestSuite() {
    if (dir_) return;
    dir_ = std::make_unique<TempDir>("tarnixffi");
    ::setenv("TARNIX_PIPE", ServiceProcess(dir_->path()).pipe_path().c_str(), 1);
    tarnix_event_sink_on_listen(&on_event);
    tarnix_ipc_start();
  }

  void SetUp() override { start_service(); }

  static void start_service() {
    if (!service_) {
      service_ = std::make_unique<ServiceProcess>(dir_->path());
      ASSERT_TRUE(service_->start()) << service_->stderr_text();
    }
    ASSERT_TRUE(wait_linked()) << service_->stderr_text();
  }

  // Waits (bounded) until the service answers a request through the library,
  // then forgets the events seen so far. A request that emits no event is the
  // probe, so that none is left in flight: lines of an earlier connection (such
  // as the Terminal that Exit emits) all come before that answer.
  static bool wait_linked() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::int32_t code = tarno_start_tun("{}");
      if (!is_library_code(code)) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    take(0);
    return true;
  }

  // Destroyed at exit, the service (killed) before its directory.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<ServiceProcess> service_;
};

TEST_F(tarnixffi, EachStopComesBackAsTerminalOnTheLibrarysThread) {
  constexpr std::size_t kStops = 5;
  for (std::size_t i = 0; i < kStops; ++i)
    ASSERT_EQ(tarno_stop(), 0);
  const Taken taken = take(kStops);
  EXPECT_EQ(taken.lines, std::vector<std::string>(kStops, "Terminal|"));
  for (auto id : taken.threads)
    EXPECT_NE(id, std::this_thread::get_id());

  // A new callback replaces the first.
  tarnix_event_sink_on_listen(&on_event_other);
  ASSERT_EQ(tarno_stop(), 0);
  EXPECT_EQ(take(1, 1).lines, std::vector<std::string>{"Terminal|"});
  tarnix_event_sink_on_listen(&on_event);
  EXPECT_EQ(take(0).lines, std::vector<std::string>{});
}

TEST_F(tarnixffi, RequestsGetTheServiceCodesInTurnAndNoTextIsPrinted) {
  ::testing::internal::CaptureStderr();
  tarnix_vpn_setup("env-4f1c9e", R"({"dns":"config-7a2d05"})");
  tarno_start_system(R"({"tag":"outbound-93be1c"})");
  // The service cannot start without a successful Setup.
  const std::int32_t tun = tarno_start_tun(R"({"tag":"outbound-93be1c"})");
  const char* const items[] = {"a", "b"};
  tarnix_ping_tcp(items, 2);
  for (std::int64_t mode : {0, 2, 256, -1})
    tarnix_panel_proxy_mode(mode);
  // Same request, same answer: no answer slipped to another request.
  const std::int32_t again = tarno_start_tun(R"({"tag":"outbound-93be1c"})");
  const std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_GT(tun, 0);
  EXPECT_FALSE(is_library_code(tun)) << tun;
  EXPECT_EQ(again, tun);
  for (const char* secret : {"env-4f1c9e", "config-7a2d05", "outbound-93be1c"})
    EXPECT_THAT(printed, Not(HasSubstr(secret)));
  for (const char* library_failure : {"not connected", "in time", "lost", "invalid", "internal"})
    EXPECT_THAT(printed, Not(HasSubstr(library_failure)));
}

// A text the service cannot decode would make it drop the connection.
TEST_F(tarnixffi, RefusedArgumentsNeverReachTheService) {
  EXPECT_EQ(tarno_start_tun(nullptr), TARNIX_FFI_INVALID_ARGUMENT);
  EXPECT_EQ(tarno_start_tun("{\"tag\":\"\xC0\xAF\"}"), TARNIX_FFI_INVALID_ARGUMENT);

  const char* const bad_items[] = {"a", "\xFF"};
  const struct {
    const char* name;
    const char* request;  // as the printed line names it
    std::function<void()> call;
  } cases[] = {
      {"setup_null_env", "setup", [] { tarnix_vpn_setup(nullptr, "{}"); }},
      {"setup_surrogate_config", "setup", [] { tarnix_vpn_setup("env", "\xED\xA0\x80"); }},
      {"start_system_null", "start system", [] { tarno_start_system(nullptr); }},
      {"ping_bad_item", "ping", [&] { tarnix_ping_tcp(bad_items, 2); }},
      {"ping_missing_array", "ping", [] { tarnix_ping_tcp(nullptr, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("tarnixffi: ") + c.request + " failed: invalid argument\n");
  }

  ASSERT_EQ(tarno_stop(), 0);
  EXPECT_EQ(take(1).lines, std::vector<std::string>{"Terminal|"});
  EXPECT_THAT(service_->log_text(), Not(HasSubstr("[pipe] invalid frame")));
}

TEST_F(tarnixffi, ExtraParamIsTheSha256OfTheLibraryFile) {
  char* first = tarnix_native_extra_param();
  char* second = tarnix_native_extra_param();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(first, sha256sum(TARNIXFFI_LIBRARY_FILE));
  EXPECT_STREQ(first, second);
  EXPECT_NE(first, second);  // each call hands out its own copy
  free_native_string(first);
  free_native_string(second);
  free_native_string(nullptr);
}

TEST_F(tarnixffi, ServiceExitEndsItAndCallsFailAtOnceUntilItIsBack) {
  const std::size_t logged = service_->log_text().size();
  tarnix_service_exit();
  ASSERT_EQ(service_->wait_exit(), 0);
  EXPECT_NE(service_->log_text().find("] [service] [service] recv exit from app\n", logged),
            std::string::npos);
  service_.reset();

  // Answered by the library itself, without waiting for the result limit.
  EXPECT_EQ(tarno_start_tun("{}"), TARNIX_FFI_NOT_CONNECTED);
  EXPECT_EQ(tarno_stop(), TARNIX_FFI_NOT_CONNECTED);
  const char* const items[] = {"a"};
  ::testing::internal::CaptureStderr();
  tarnix_vpn_setup("env", "{}");
  tarno_start_system("{}");
  tarnix_ping_tcp(items, 1);
  tarnix_panel_proxy_mode(1);
  tarnix_service_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tarnixffi: setup failed: not connected to the service\n"
            "tarnixffi: start system failed: not connected to the service\n"
            "tarnixffi: ping failed: not connected to the service\n"
            "tarnixffi: proxy mode failed: not connected to the service\n"
            "tarnixffi: service exit failed: not connected to the service\n");

  // The link comes back by itself with a new service.
  start_service();
  const std::int32_t tun = tarno_start_tun("{}");
  EXPECT_GT(tun, 0);
  EXPECT_FALSE(is_library_code(tun)) << tun;
}

}  // namespace
}  // namespace tarnix::test
