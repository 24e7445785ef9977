// Flow and trace reports against nginx over TLS on loopback: what goes on the
// wire, how answers change the counters, and which servers are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iterator>

#include "backend_nginx.hpp"
#include "core/runtime/backend_flow_handler.hpp"
#include "crypto/payload_cipher.hpp"
#include "openssl_cli.hpp"
#include "platform/service_settings.hpp"
#include "report_test_support.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/loopback.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_pki.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kFlowPath = "/api/client/flow/up";
constexpr std::string_view kTracePath = "/api/client/log";
// Starting value of the fixture's `now_`, in seconds since the epoch. Tests add to it to move the
// handler's wall clock, and a report sent without such a move is stamped with exactly this number.
constexpr std::int64_t kNow = 1'700'000'000;
// A fragment without the outer braces, spliced into the expected request bodies. It has to agree
// with the device in `env()`, where `app_sign` is left unset and so appears as null. Bodies are
// compared as text, so the member order counts too.
constexpr std::string_view kDeviceJson =
    R"("device_info":{"did":"d-1","host":"desk","version":"12","app_version":"1.2.3",)"
    R"("app_sign":null,"platform":"linux"})";

using test::outcome;
using test::run;

// The answer as the backend sends it, made by the openssl command.
std::string encrypted(std::string_view plain) {
  // Encrypting with the openssl command rather than the project's own cipher means a mistake
  // shared by its encrypting and decrypting sides cannot cancel itself out in these tests.
  return crypto::test::openssl_encrypt("aes-256-cbc", platform::service_payload_key(),
                                       base::as_bytes(plain));
}

// On failure the text returned can equal no expected JSON, so the comparison in the test fails and
// prints the body that was received.
std::string decrypted(std::string_view body) {
  auto plain = crypto::decrypt_payload(body, platform::service_payload_key());
  return plain ? *plain : "<not a payload: " + std::string(body) + ">";
}

// One nginx serves the whole suite, while answers and recorded requests are cleared before each
// test, so request counts start at zero. Each test builds its own handler from `env()` and
// `options()`.
class FlowReportTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = std::make_unique<test::BackendNginx>(); }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override { backend_->reset(); }

  static std::string host() { return fmt::format("https://localhost:{}", backend_->port()); }

  // Starts with 1000 in `flow` and 5000 in `pflow`; a test that expects untouched counters looks
  // for these two numbers.
  static config::SurfaceEnv env(std::string host) {
    return config::SurfaceEnv{
        .host = std::move(host),
        .user = {.uid = 7, .pflow = 5000, .flow = 1000},
        .device = {.did = "d-1",
                   .host = "desk",
                   .version = "12",
                   .app_version = "1.2.3",
                   .platform = "linux"},
    };
  }

  // Trusts the test CA; wall time is the test's `now_`.
  FlowHandlerOptions options() {
    FlowHandlerOptions o;
    o.https.extra_ca_files = {backend_->ca_file()};
    // Reads `now_` at each call, so assigning to it moves the time of a handler that already
    // exists. The lambda holds `this`, so a handler must not be used after the fixture is gone.
    o.wall_clock = [this] { return std::chrono::system_clock::time_point{} + 1s * now_.load(); };
    return o;
  }

  static inline std::unique_ptr<test::BackendNginx> backend_;
  std::atomic<std::int64_t> now_{kNow};
};

TEST_F(FlowReportTest, FlowReportCarriesTheUseAndTakesTheAnswer) {
  BackendFlowHandler handler(env(host() + "///"), options());
  backend_->set_answer(
      kFlowPath, encrypted(R"({"code":0,"msg":"ok","data":{"uid":7,"pflow":4000,"flow":900}})"));

  // One byte below the threshold of 512,000 bytes, which is 500 * 1024. Nothing is sent, and the
  // call after this one shows that the threshold itself is enough.
  EXPECT_EQ(outcome(run(handler.report_flow(42, 511'999))), "not need");
  EXPECT_TRUE(backend_->requests().empty());

  EXPECT_EQ(outcome(run(handler.report_flow(42, 512'000))), "ok");
  const auto requests = backend_->requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, kFlowPath);  // the host's trailing slashes are gone
  // The report counts in units of 1024 bytes: 512,000 / 1024 = 500.
  EXPECT_EQ(decrypted(requests[0].body),
            fmt::format(R"({{"uid":7,"flow":500,"line":42,{}}})", kDeviceJson));

  const auto counters = handler.counters();
  // The answer's numbers replace both counters, and the bytes just reported become the base from
  // which later use is measured.
  EXPECT_EQ(counters.user.flow, 900);
  EXPECT_EQ(counters.user.pflow, 4000);
  EXPECT_EQ(counters.base_bytes, 512'000);
  EXPECT_EQ(counters.last_report_secs, std::uint64_t(kNow));
  // The sum of both counters from the answer: 900 + 4000.
  EXPECT_EQ(handler.remaining_flow(), 4900);
  // The argument is the total use, not an increment. Above the base of 512,000 lie 300 * 1024
  // bytes, so 900 - 300 = 600 remain in `flow`, and `pflow` is not drawn on.
  const auto sync = std::get<event::Sync>(handler.deduct_local_flow(512'000 + 300 * 1024));
  EXPECT_EQ(sync.flow, 600);
  EXPECT_EQ(sync.pflow, 4000);

  // A total below the base is an error of its own. The clock has not moved since the last report,
  // yet the result is not "not need", and no second request goes out.
  EXPECT_EQ(outcome(run(handler.report_flow(42, 511'999))), "some thing wrong");
  EXPECT_EQ(backend_->requests().size(), 1u);
}

TEST_F(FlowReportTest, NextReportComes200SecondsAfterTheLastWhateverItsOutcome) {
  BackendFlowHandler handler(env(host()), options());
  // No answer file: nginx answers 404.
  EXPECT_EQ(outcome(run(handler.report_flow(1, 600'000))), "response status:404 Not Found");
  EXPECT_EQ(backend_->requests(1).size(), 1u);

  // 900,000 bytes are well over the size threshold, so only the time since the failed report can
  // hold this one back. The failure therefore counted as a report for the waiting time.
  now_ = kNow + 199;
  EXPECT_EQ(outcome(run(handler.report_flow(1, 900'000))), "not need");
  EXPECT_EQ(backend_->requests().size(), 1u);

  now_ = kNow + 200;
  backend_->set_answer(kFlowPath, encrypted(R"({"code":0,"data":{"uid":7,"pflow":1,"flow":2}})"));
  EXPECT_EQ(outcome(run(handler.report_flow(1, 900'000))), "ok");
  const auto requests = backend_->requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // 900,000 / 1024 is 878.9, cut to 878. The whole total is reported because the failed attempt
  // left the base at 0; had it moved to 600,000, the figure would be 292.
  EXPECT_THAT(decrypted(requests[1].body), StartsWith(R"({"uid":7,"flow":878,"line":1,)"));
  EXPECT_EQ(handler.counters().last_report_secs, std::uint64_t(kNow + 200));
}

// A complete `data` record decides the result: with one, even code 500 gives "ok". Without one the
// code becomes the error text, and a code that is no integer fails the parse. A record for another
// uid gives "ok" but leaves the counters alone.
TEST_F(FlowReportTest, OnlyAReadableDataRecordIsAccepted) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view result;  // "ok" or the error text
    // Separate from `result`, because the "other user" case ends in "ok" without changing
    // anything.
    bool taken = false;       // the counters follow the answer
  } cases[] = {
      {"taken", encrypted(R"({"code":500,"data":{"uid":7,"pflow":1,"flow":2}})"), "ok", true},
      {"array form", encrypted(R"({"code":0,"data":[7,1,2]})"), "ok", true},
      {"other user", encrypted(R"({"code":0,"data":{"uid":8,"pflow":1,"flow":2}})"), "ok"},
      {"null data", encrypted(R"({"code":200,"data":null})"), "response status:200"},
      {"no data", encrypted(R"({"code":-2,"msg":"x"})"), "response status:-2"},
      {"partial data", encrypted(R"({"code":3,"data":{"uid":7,"flow":2}})"), "response status:3"},
      {"fraction code", encrypted(R"({"code":1.5,"data":{"uid":7,"pflow":1,"flow":2}})"),
       "json deserialize err"},
      {"text code", encrypted(R"({"code":"200","data":{"uid":7,"pflow":1,"flow":2}})"),
       "json deserialize err"},
      {"not JSON", encrypted("<html>"), "json deserialize err"},
      {"not a payload", "{\"code\":0}", "decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->reset();
    backend_->set_answer(kFlowPath, c.body);
    // A new handler for each case starts with no earlier report and a base of 0. A shared one
    // would answer "not need" after the first case, since the clock stands still.
    BackendFlowHandler handler(env(host()), options());
    auto result = run(handler.report_flow(1, 512'000));
    EXPECT_EQ(outcome(result), c.result);
    const auto counters = handler.counters();
    EXPECT_EQ(counters.user.flow, c.taken ? 2 : 1000);
    EXPECT_EQ(counters.user.pflow, c.taken ? 1 : 5000);
    EXPECT_EQ(counters.base_bytes, c.taken ? 512'000 : 0);
    // Rejected answers were requested as well: the error comes from reading the answer, not from a
    // report that was never sent.
    EXPECT_EQ(backend_->requests(1).size(), 1u);
  }
}

TEST_F(FlowReportTest, TraceReportEndsWithTheAnswersText) {
  auto e = env(fmt::format("https://127.0.0.1:{}/", backend_->port()));  // certificate for the IP
  // With a signature set, the body carries it as a string where the flow report above has null.
  e.device.app_sign = "sig";
  BackendFlowHandler handler(e, options());

  backend_->set_answer(kTracePath, encrypted(R"({"code":0,"msg":"","data":"Terminal"})"));
  // The quotes in the text check the JSON escaping of the request. The result is the bare `data`
  // string, without the code or message around it.
  EXPECT_EQ(outcome(run(handler.report_trace(1, "network,e:a \"b\""))), "Terminal");
  const auto requests = backend_->requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, kTracePath);
  EXPECT_EQ(decrypted(requests[0].body),
            R"({"uid":7,"type":1,"data":"network,e:a \"b\"","device_info":{"did":"d-1",)"
            R"("host":"desk","version":"12","app_version":"1.2.3","app_sign":"sig",)"
            R"("platform":"linux"}})");

  // The number 5 is no text, so the answer counts as having no data and its code is reported,
  // although `data` is present.
  backend_->set_answer(kTracePath, encrypted(R"({"code":17,"data":5})"));
  EXPECT_EQ(outcome(run(handler.report_trace(1, "x"))), "response status:17");
  // Traces have no thresholds and change nothing.
  EXPECT_EQ(backend_->requests(2).size(), 2u);
  // Still the initial 0 after two traces, so a trace does not start the 200-second wait of the
  // flow report.
  EXPECT_EQ(handler.counters().last_report_secs, 0u);
}

TEST_F(FlowReportTest, PlainHttpHostIsRefusedWithoutAConnection) {
  tarnix::test::LoopbackListener listener;
  BackendFlowHandler handler(env(fmt::format("http://127.0.0.1:{}", listener.port())), options());
  EXPECT_EQ(outcome(run(handler.report_trace(1, "x"))),
            "network,e:URL scheme is not allowed: only https is sent");
  // 512,000 bytes pass the size threshold; with less use the handler would say "not need" and the
  // scheme would go untested.
  EXPECT_EQ(outcome(run(handler.report_flow(1, 512'000))),
            "network,e:URL scheme is not allowed: only https is sent");
  // No connection is waiting on the listener, so the refusal came before any connect.
  EXPECT_FALSE(listener.pending());
}

// The request leaves by the interface it is pinned to: loopback reaches the
// backend, an interface that does not exist fails the connect. A backend on
// loopback is never pinned: its packets would otherwise leave on the wire.
TEST_F(FlowReportTest, RequestsArePinnedToTheServicesInterface) {
  const auto loopback = fmt::format("https://127.0.0.1:{}/", backend_->port());
  // A documentation address: the failed pin sends nothing.
  const auto outside = fmt::format("https://192.0.2.1:{}/", backend_->port());
  backend_->set_answer(kTracePath, encrypted(R"({"code":0,"msg":"","data":"Terminal"})"));
  // The second and third rows share one nonexistent interface index. It fails for the outside
  // address, which shows that the pin is applied, and is ignored for loopback.
  const struct {
    std::string url;
    std::uint64_t luid;
    std::string outcome;
  } cases[] = {
      {loopback, if_nametoindex("lo"), "Terminal"},
      {loopback, 987654, "Terminal"},
      {outside, 987654, "network,e:connect: No such device"},
  };
  for (const auto& c : cases) {
    auto pinned = options();
    // The handler takes the interface from a callback; the index is captured by value, so the
    // callback does not refer to the loop's case.
    pinned.https.out_interface = [luid = c.luid] { return std::optional<std::uint64_t>(luid); };
    BackendFlowHandler handler(env(c.url), pinned);
    EXPECT_EQ(outcome(run(handler.report_trace(1, "x"))), c.outcome) << c.url << " " << c.luid;
  }
}

TEST_F(FlowReportTest, ServerIsRefusedUnlessItsCertificateIsTrustedForTheHost) {
  backend_->set_answer(kTracePath, encrypted(R"({"code":0,"data":"Terminal"})"));
  // The right CA, but a certificate for another name.
  BackendFlowHandler wrong_name(
      env(fmt::format("https://localhost:{}", backend_->wrong_name_port())), options());
  const auto mismatch = outcome(run(wrong_name.report_trace(1, "x")));
  EXPECT_THAT(mismatch, StartsWith("network,e:tls handshake: "));
  // The reason is checked besides the prefix, since a missing CA would also end in a handshake
  // error.
  EXPECT_THAT(mismatch, HasSubstr("hostname mismatch"));

  // The right name, but only the system's roots, which do not hold the test CA.
  auto untrusting = options();
  untrusting.https.extra_ca_files.clear();
  BackendFlowHandler unknown_ca(env(host()), untrusting);
  const auto untrusted = outcome(run(unknown_ca.report_trace(1, "x")));
  EXPECT_THAT(untrusted, StartsWith("network,e:tls handshake: "));
  EXPECT_THAT(untrusted, HasSubstr("unable to get local issuer certificate"));

  // Both handshakes failed before a request was sent, so nginx recorded no trace from either
  // handler.
  EXPECT_TRUE(backend_->requests().empty());
}

// A backend with a private CA is trusted through the settings file
// "backend_roots" (stored form), beside the system's roots; without the file
// the same server is refused.
TEST_F(FlowReportTest, BackendRootsFromTheSettingsDirectoryAreTrusted) {
  backend_->set_answer(kTracePath, encrypted(R"({"code":0,"msg":"","data":"Terminal"})"));
  tarnix::test::TempDir settings;
  ::setenv("TARNIX_SETTINGS_DIR", settings.path().c_str(), 1);
  auto no_extra = options();
  // With no extra CA files, the settings directory is the only place from which the test CA can
  // come. The first report below shows that the server is refused without it.
  no_extra.https.extra_ca_files.clear();

  EXPECT_THAT(outcome(run(BackendFlowHandler(env(host()), no_extra).report_trace(1, "x"))),
              HasSubstr("unable to get local issuer certificate"));

  std::ifstream ca(backend_->ca_file());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  tarnix::test::write_file(settings / "backend_roots",
                           tarnix::test::stored_settings_form(pem, build::kIdentityScrambleByte));
  EXPECT_EQ(outcome(run(BackendFlowHandler(env(host()), no_extra).report_trace(1, "x"))),
            "Terminal");
  ::unsetenv("TARNIX_SETTINGS_DIR");
}

TEST_F(FlowReportTest, SilentServerEndsTheReportAfterThreeSeconds) {
  tarnix::test::LoopbackListener silent;  // takes the connection, never answers the handshake
  // The timeout runs on this clock, so the three seconds pass without a real wait.
  auto clock = std::make_shared<base::ManualClock>();
  auto o = options();
  o.clock = clock;
  BackendFlowHandler handler(env(fmt::format("https://127.0.0.1:{}", silent.port())), o);

  // The `run` helper drives a single coroutine. Here a second one has to move the clock while the
  // report waits, so both share one context.
  asio::io_context io;
  auto result = asio::co_spawn(io, handler.report_trace(1, "x"), asio::use_future);
  // The clock is passed as a parameter, which the coroutine keeps in its own frame, instead of
  // being captured by a temporary lambda that is gone before the coroutine finishes.
  asio::co_spawn(
      io,
      [](std::shared_ptr<base::ManualClock> clock) -> asio::awaitable<void> {
        // The report must be asleep on its timeout before the clock moves. An earlier advance
        // would be over before the timeout was set, and nothing would advance the clock again.
        co_await clock->wait_for_sleepers(1);
        clock->advance(3s);
      }(clock),
      asio::detached);
  io.run();
  EXPECT_EQ(outcome(result.get()), "network,e:operation timed out");
}

}  // namespace
}  // namespace tarnix::core
