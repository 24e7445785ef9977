// The service binary as the desktop side meets it: its pipe, its replies,
// its log and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "test_support/service_process.hpp"

namespace tarnix::test {
namespace {

using ffi::AppMsg;

// Each test runs a real service process in its own temporary directory and judges it from outside,
// by the frames it sends back over the pipe, the text of its log and stderr, and its exit status.
// The fixture starts one service before each test body, and tests then open clients on its pipe.
// The tests outside the fixture build the process themselves because they must put files in its
// directory before it starts.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  // Only an EXPECT is possible here, since a fatal assertion needs a function returning void.
  // After a failed connect the caller still gets a client, so callers assert their first send.
  PipeClient connect() {
    PipeClient c;
    EXPECT_TRUE(c.connect_within(service_.pipe_path()));
    return c;
  }

  // Must stay declared before service_, whose initialiser reads its path. Destruction runs in
  // reverse, so the process object goes before its directory.
  TempDir dir_;
  ServiceProcess service_{dir_.path()};
};

TEST_F(Service, HelloWithOtherVersionIsLoggedAndAnsweredWithOne) {
  auto client = connect();
  ASSERT_TRUE(client.send(ffi::Hello{7}));
  EXPECT_EQ(client.read(), AppMsg{ffi::HelloReply{1}});
  EXPECT_TRUE(service_.wait_log("] [service] [ipc] client version 7 != 1\n"));
  // The pipe opens before the host logs that it runs; the line may follow.
  EXPECT_TRUE(service_.wait_log("] [service] service running\n"));

  // Sent on the same connection, which shows that the mismatch did not cost the client its place.
  ASSERT_TRUE(client.send(ffi::Hello{1}));
  EXPECT_EQ(client.read(), AppMsg{ffi::HelloReply{1}});
}

TEST_F(Service, OneClientAtATime) {
  auto first = connect();
  ASSERT_TRUE(first.send(ffi::Hello{1}));
  ASSERT_EQ(first.read(), AppMsg{ffi::HelloReply{1}});  // being served now

  PipeClient second;
  EXPECT_FALSE(second.connect(service_.pipe_path()));

  first.close();
  ASSERT_TRUE(second.connect_within(service_.pipe_path()));
  ASSERT_TRUE(second.send(ffi::Hello{1}));
  EXPECT_EQ(second.read(), AppMsg{ffi::HelloReply{1}});
}

TEST_F(Service, SilentClientLeavesNoTraceAndNextIsServed) {
  { auto idle = connect(); }
  PipeClient next;
  EXPECT_TRUE(next.hello_within(service_.pipe_path()));
  EXPECT_EQ(service_.log_text().find("[pipe]"), std::string::npos);
}

TEST_F(Service, InvalidFramesDropTheClientOnly) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* logged;
  };
  // The first four bytes are a big-endian length: 00 40 00 01 is 0x400001, or 4194305, one more
  // than 4 MiB. The second case has a valid length of 1 and a body of 0x0B, which is variant 11.
  const Case cases[] = {
      {"over_limit", {0x00, 0x40, 0x00, 0x01}, "frame len 4194305 exceeds limit"},
      {"unknown_variant",
       {0x00, 0x00, 0x00, 0x01, 0x0B},
       "recv msg,decode err:unknown variant index 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = connect();
    ASSERT_TRUE(bad.send_raw(c.bytes));
    EXPECT_TRUE(bad.wait_closed());
    EXPECT_TRUE(
        service_.wait_log(std::string("[pipe] invalid frame, drop client, err:") + c.logged));

    PipeClient next;
    EXPECT_TRUE(next.hello_within(service_.pipe_path()));
  }
}

TEST_F(Service, RequestsBeforeSetupAnswerWithoutSuccess) {
  auto client = connect();
  ASSERT_TRUE(client.send(ffi::Setup{"not-an-environment", "{}"}));
  auto setup = client.read();
  ASSERT_TRUE(setup);
  const auto& result = std::get<ffi::Result>(*setup);
  EXPECT_EQ(result.kind, ffi::kResultSetup);
  EXPECT_NE(result.code, 0);

  ASSERT_TRUE(client.send(ffi::StartTun{R"({"id":1})"}));
  EXPECT_EQ(client.read(), (AppMsg{ffi::Result{ffi::kResultStart, 9}}));  // not a record
  // This record has the fields the one above lacks, so it gets as far as its settings and fails
  // there, because no Setup has succeeded.
  ASSERT_TRUE(
      client.send(ffi::StartTun{R"({"id":1,"tag":"t","settings":"enc://QUJD","type":"ss"})"}));
  EXPECT_EQ(client.read(), (AppMsg{ffi::Result{ffi::kResultStart, 100}}));
  EXPECT_TRUE(service_.wait_log("[start] transfer link failed, code:-3\n"));

  // Ping and proxy mode without a context: nothing happens, nothing is replied.
  ASSERT_TRUE(client.send(ffi::Ping{"x|y"}));
  ASSERT_TRUE(client.send(ffi::SetProxyPolicy{2}));
  // The Hello acts as a fence: a stray reply to Ping or SetProxyPolicy would be read first and
  // fail the comparison.
  ASSERT_TRUE(client.send(ffi::Hello{1}));
  EXPECT_EQ(client.read(), AppMsg{ffi::HelloReply{1}});
}

TEST_F(Service, EachStopSendsTerminalEvenBeforeHello) {
  auto client = connect();
  ASSERT_TRUE(client.send(ffi::Stop{}));
  ASSERT_TRUE(client.send(ffi::Stop{}));
  EXPECT_EQ(client.read(), AppMsg{ffi::Event{"Terminal|"}});
  EXPECT_EQ(client.read(), AppMsg{ffi::Event{"Terminal|"}});
  // A third Terminal would turn up here in place of the HelloReply.
  ASSERT_TRUE(client.send(ffi::Hello{1}));
  EXPECT_EQ(client.read(), AppMsg{ffi::HelloReply{1}});
}

TEST_F(Service, ExitEndsTheProcessWithStatusZero) {
  auto client = connect();
  ASSERT_TRUE(client.send(ffi::Exit{}));
  EXPECT_EQ(service_.wait_exit(), 0);
  // No wait is needed, as the process has ended and its log is final.
  EXPECT_NE(service_.log_text().find("] [service] [service] recv exit from app\n"),
            std::string::npos);
}

TEST_F(Service, SignalsStopTheService) {
  const struct {
    int sig;
    const char* logged;
  } cases[] = {{SIGTERM, "recv scm control Stop, stop"},
               {SIGPWR, "recv scm control Shutdown, stop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A signal ends its process, so each case needs a fresh one. The fixture's own service is left
    // for SIGINT below.
    TempDir dir;
    ServiceProcess svc(dir.path());
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(svc.wait_log("service running"));
    svc.signal(c.sig);
    EXPECT_EQ(svc.wait_exit(), 0);
    EXPECT_NE(svc.log_text().find(std::string("] [service] ") + c.logged + "\n"),
              std::string::npos);
  }
  service_.signal(SIGINT);
  EXPECT_EQ(service_.wait_exit(), 0);
}

TEST_F(Service, SecondInstanceOnTheSamePipeFails) {
  // Sharing dir_ is what gives both instances the same pipe path.
  ServiceProcess second(dir_.path());
  ASSERT_TRUE(second.launch());
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("Error: "), std::string::npos);

  auto client = connect();  // the first instance is unharmed
  ASSERT_TRUE(client.send(ffi::Hello{1}));
  EXPECT_EQ(client.read(), AppMsg{ffi::HelloReply{1}});
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

TEST(ServicePipe, RepeatedCreateFailureIsLoggedOnceThenRecovery) {
  TempDir dir;
  ServiceProcess svc(dir.path());
  std::filesystem::create_directories(svc.pipe_path().parent_path());
  { std::ofstream(svc.pipe_path()) << "not a socket"; }  // the pipe cannot be created

  ASSERT_TRUE(svc.launch());
  const std::string failure = "[pipe] create pipe failed, err:File exists (os error 17)\n";
  ASSERT_TRUE(svc.wait_log(failure));
  // Without time for further attempts, the count of one below would prove nothing.
  std::this_thread::sleep_for(2500ms);  // let it retry a couple of times
  std::filesystem::remove(svc.pipe_path());

  PipeClient client;
  ASSERT_TRUE(client.hello_within(svc.pipe_path()));
  ASSERT_TRUE(svc.wait_log("[pipe] recovered, client connected\n"));
  client.close();
  // A second connection shows that recovery is logged for the first client after the failure and
  // not for later ones.
  PipeClient again;
  ASSERT_TRUE(again.hello_within(svc.pipe_path()));

  const std::string log = svc.log_text();
  EXPECT_EQ(count(log, failure), 1u);
  EXPECT_EQ(count(log, "[pipe] recovered, client connected"), 1u);
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(), 0);
}

TEST(ServiceLogFile, OversizedLogIsEmptiedByTheFirstLine) {
  TempDir dir;
  ServiceProcess svc(dir.path());
  { std::ofstream(svc.log_path()) << std::string(1024 * 1024 + 1, 'x'); }
  // The log already holds 1048577 bytes, one over 1 MiB, before the service writes anything.
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(svc.wait_log("service running"));
  const std::string log = svc.log_text();
  // This also relies on the service's own start-up lines having no letter x.
  EXPECT_EQ(log.find('x'), std::string::npos);
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(), 0);
}

}  // namespace
}  // namespace tarnix::test
