// Faults met while system mode runs: the Shadowsocks server dies in the
// middle of a transfer, a server that takes connections and never answers,
// thousands of clients that connect and say nothing, and a pipe client that
// goes away in the middle of a request. Each time the service must end what
// cannot go on, hold on to nothing, and go on serving the pipe and new
// clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "system_mode_fixture.hpp"
#include "test_support/loopback.hpp"

namespace tarnix::test {
namespace {

using Clock = std::chrono::steady_clock;

// The core's limits these tests run into: the relay connect of a proxied
// connection and a SOCKS client's handshake (both 5 s).
constexpr auto kCoreLimit = 5s;
// Guard times well above them, so that a pass never depends on speed.
constexpr auto kGuard = 15s;

// The service's open descriptors.
int open_fds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The soft limit of open files of a process, from /proc/PID/limits.
long soft_nofile(pid_t pid) {
  std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? -1 : std::stol(soft);
  }
  return 0;
}

// Waits (bounded by kGuard) until `done()` holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = kGuard) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// `n` TCP connections from inside `ns` to 127.0.0.1:`port`, made without
// waiting for them to complete; fewer when no more sockets could be made.
std::vector<base::UniqueFd> connect_from(const NetNamespace& ns, int port, int n = 1) {
  return ns.run([port, n] {
    std::vector<base::UniqueFd> out;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd || (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                  errno != EINPROGRESS))
        break;
      out.push_back(std::move(fd));
    }
    return out;
  });
}

// One connection, completed (bounded by the guard time); invalid otherwise.
base::UniqueFd connected_from(const NetNamespace& ns, int port) {
  auto fds = connect_from(ns, port);
  if (fds.empty()) return base::UniqueFd();
  int error = 0;
  socklen_t len = sizeof error;
  if (!wait_ready(fds[0].get(), POLLOUT, 15'000) ||
      ::getsockopt(fds[0].get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
    return base::UniqueFd();
  return std::move(fds[0]);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, 5'000)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What a read of `fd` meets within `limit_ms`: bytes, the end of the
// stream, an error, or nothing at all.
enum class ReadOutcome { Data, End, Error, Nothing };

ReadOutcome read_outcome(int fd, int limit_ms, std::string* got = nullptr) {
  if (!wait_ready(fd, POLLIN, limit_ms)) return ReadOutcome::Nothing;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) {
    if (got) got->append(buf, static_cast<std::size_t>(n));
    return ReadOutcome::Data;
  }
  return n == 0 ? ReadOutcome::End : ReadOutcome::Error;
}

// A SOCKS5 client on `fd` (no authentication) asks for origin.test's HTTP
// port; the reply code, or -1 when no whole reply came.
int socks5_connect(int fd) {
  const std::string host = "origin.test";
  std::string request("\x05\x01\x00", 3);
  request += std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host;
  request += static_cast<char>(kOriginPort >> 8);
  request += static_cast<char>(kOriginPort & 0xff);
  if (!send_all(fd, request)) return -1;
  // Method choice (2 bytes), then the reply with an IPv4 or IPv6 address.
  std::string got;
  const auto deadline = Clock::now() + kGuard;
  while (got.size() < 2 + 4 || got.size() < 2 + 4 + (got[5] == 0x04 ? 16u : 4u) + 2) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 ||
        read_outcome(fd, static_cast<int>(left.count()), &got) != ReadOutcome::Data)
      return -1;
  }
  if (got[0] != 0x05 || got[1] != 0x00 || got[2] != 0x05) return -1;
  return static_cast<std::uint8_t>(got[3]);
}

// curl run inside `ns` to its end: its exit status and the HTTP status.
struct CurlEnd {
  int exit = -1;
  std::string http_code;
};

CurlEnd curl_in(const NetNamespace& ns, const std::string& args) {
  // Time-boxed by curl itself, far above the core's limits: exit 28 means
  // that only curl's own limit ended it.
  const std::string out = ns.exec("curl -sS -o /dev/null -w \"http:%{http_code} \" --max-time 30 " +
                                  args + "; echo exit:$?");
  CurlEnd end;
  if (const auto at = out.rfind("http:"); at != std::string::npos)
    end.http_code = out.substr(at + 5, out.find(' ', at) - at - 5);
  if (const auto at = out.rfind("exit:"); at != std::string::npos)
    end.exit = std::stoi(out.substr(at + 5));
  return end;
}

// In B: a server on kSilentPort that takes every connection and never
// writes (it reads and drops what comes, and reports each peer's end), and
// one on kFullPort whose only queue slot is taken and that never accepts, so
// that further connection attempts go unanswered.
constexpr int kSilentPort = 8389;
constexpr int kFullPort = 8390;
constexpr std::string_view kSilentServers = R"PY(
import select, socket, sys, time
addr = sys.argv[1]
def listener(port, backlog):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(backlog)
    return s
silent = listener(int(sys.argv[2]), 64)
full = listener(int(sys.argv[3]), 0)
fillers = []
for _ in range(2):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex((addr, int(sys.argv[3])))
    fillers.append(c)
time.sleep(0.3)
print("listening", flush=True)
conns, accepted, ended = [], 0, 0
while True:
    ready, _, _ = select.select([silent] + conns, [], [])
    for s in ready:
        if s is silent:
            c, _ = silent.accept()
            conns.append(c)
            accepted += 1
            print("accepted", accepted, flush=True)
        elif not s.recv(65536):
            conns.remove(s)
            s.close()
            ended += 1
            print("ended", ended, flush=True)
)PY";

class SystemModeFaults : public SystemMode {
 protected:
  // Setup, StartSystem with `settings` and the Started event.
  void run_core(const std::string& settings) {
    ASSERT_EQ(setup(), 0) << trace();
    ASSERT_EQ(start_system(record_json(link_of(settings))), 0) << trace();
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
  }

  void expect_alive_and_fetching(const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(service_->wait_exit(0ms)) << trace();
    EXPECT_TRUE(hello()) << trace();
    const std::string path = "/file.bin?c=" + label;
    try {
      EXPECT_EQ(
          fetch(A(), dir_ / "after.bin", "--socks5-hostname " + kSocksProxy, kOriginByName + path),
          net().file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << trace() << "--- sockets in B:\n"
                    << net().b->exec("ss -Htanp") << "--- ss-server log:\n"
                    << (net().ss_server ? net().ss_server->log() : "(none)");
    }
    EXPECT_EQ(net().origin_client_of(path), kAddrB);
  }

  // The servers of kSilentServers in B, as a child of the test.
  PeerProcess silent_servers() const {
    return PeerProcess({"ip", "netns", "exec", net().b->name(), "/usr/bin/python3", "-u", "-c",
                        std::string(kSilentServers), kAddrB, std::to_string(kSilentPort),
                        std::to_string(kFullPort)},
                       dir_ / "silent.log");
  }
};

TEST_F(SystemModeFaults, ShadowsocksServerKilledInTheMiddleOfATransfer) {
  start_service();
  run_core(ss_settings());

  const struct {
    const char* name;
    const char* option;  // curl's for the proxy
    std::string proxy;
  } clients[] = {
      {"socks5h", "--socks5-hostname", kSocksProxy},
      {"http-forward", "-x", kHttpProxy},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    // A download slowed down by its client, so ss-server dies while the
    // origin still has most of it to send.
    const auto out = dir_ / (std::string(c.name) + ".part");
    const auto log = dir_ / (std::string(c.name) + ".curl");
    PeerProcess curl({"ip", "netns", "exec", A().name(), "curl", "-sS", "--max-time", "60",
                      "--limit-rate", "4M", c.option, c.proxy, "-o", out.string(), "-w",
                      "curl-exit:%{exitcode}", kOriginByName + "/big.bin?c=" + c.name},
                     log);
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(out, ec) >= (1u << 20) && !ec;
    })) << read_file(log);
    ASSERT_TRUE(net().ss_server);
    ASSERT_TRUE(topology_->kill_ss_server(SIGKILL));

    // The client sees its download end short, and not by its own time limit.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("curl-exit:") != std::string::npos; }))
        << "the client still waits after the server died\n"
        << A().exec("ss -Htanp") << trace();
    const std::string ended = read_file(log);
    EXPECT_EQ(ended.find("curl-exit:0"), std::string::npos) << ended;
    EXPECT_EQ(ended.find("curl-exit:28"), std::string::npos) << ended;
    EXPECT_LT(std::filesystem::file_size(out), kBigFileSize);

    // With the server down a new request fails at once (refused), it does
    // not hang: SOCKS answers with an error, the HTTP proxy with a 5xx.
    const CurlEnd down = curl_in(
        A(), std::string(c.option) + " " + c.proxy + " " + kOriginByName + "/file.bin?c=down");
    EXPECT_NE(down.exit, 28) << trace();
    EXPECT_TRUE(down.exit != 0 || down.http_code.starts_with("5"))
        << "exit " << down.exit << ", HTTP " << down.http_code;

    std::string why;
    ASSERT_TRUE(topology_->start_ss_server(&why)) << why;
    expect_alive_and_fetching(std::string("after-kill-") + c.name);
  }
  stop_core();
}

TEST_F(SystemModeFaults, ServerThatNeverAnswers) {
  PeerProcess servers = silent_servers();
  ASSERT_TRUE(servers.wait_log("listening")) << servers.log();
  start_service();

  {
    // Nothing answers the connection attempt: the core's relay-connect limit
    // ends it, and the SOCKS client gets an error reply, not a hang.
    SCOPED_TRACE("unanswered connect");
    run_core(ss_settings(kFullPort));
    base::UniqueFd client = connected_from(A(), kSocksPort);
    ASSERT_TRUE(client);
    const int reply = socks5_connect(client.get());
    EXPECT_GT(reply, 0) << "0 is success, -1 no reply within " << kGuard.count() << " s" << trace();
    EXPECT_TRUE(hello()) << trace();
    stop_core();
  }

  SCOPED_TRACE("accepted, never answered");
  inbox_.clear();
  run_core(ss_settings(kSilentPort));
  const int fds_before = open_fds(service_->pid());
  base::UniqueFd first = connected_from(A(), kSocksPort);
  ASSERT_TRUE(first);
  // The TCP connect succeeds, and Shadowsocks has no handshake of its own to
  // wait for: the request is granted.
  ASSERT_EQ(socks5_connect(first.get()), 0x00) << trace();
  ASSERT_TRUE(send_all(first.get(), "GET /file.bin HTTP/1.0\r\nHost: origin.test\r\n\r\n"));
  ASSERT_TRUE(servers.wait_log("accepted 1")) << servers.log();
  // The relay has no idle limit: past the core's limits the connection is
  // still open and silent. Only a side that closes ends it.
  EXPECT_EQ(read_outcome(first.get(),
                         static_cast<int>(std::chrono::milliseconds(kCoreLimit + 2s).count())),
            ReadOutcome::Nothing);

  // Meanwhile the service answers its pipe and takes new clients.
  EXPECT_TRUE(hello()) << trace();
  base::UniqueFd second = connected_from(A(), kSocksPort);
  ASSERT_TRUE(second);
  EXPECT_EQ(socks5_connect(second.get()), 0x00) << trace();
  ASSERT_TRUE(servers.wait_log("accepted 2")) << servers.log();

  // The client giving up ends the connection on both sides: the server sees
  // its end, and the service holds only the second connection's two
  // descriptors (client and server side) beyond what it had before.
  first = base::UniqueFd();
  EXPECT_TRUE(servers.wait_log("ended 1")) << servers.log();
  EXPECT_TRUE(eventually([&] { return open_fds(service_->pid()) <= fds_before + 2; }))
      << open_fds(service_->pid()) << " descriptors open, " << fds_before << " before";
  // Stop is carried out with a connection still hanging.
  stop_core();
  second = base::UniqueFd();
  EXPECT_TRUE(servers.wait_log("ended 2")) << servers.log();
}

// Stop ends the connections the listeners accepted, not only the listeners:
// a proxied connection must not go on through the old outbound, and one to a
// server that never answers must not hold its descriptors across Starts.
TEST_F(SystemModeFaults, StopEndsConnectionsInFlight) {
  PeerProcess servers = silent_servers();
  ASSERT_TRUE(servers.wait_log("listening")) << servers.log();
  start_service();
  run_core(ss_settings(kSilentPort));
  base::UniqueFd client = connected_from(A(), kSocksPort);
  ASSERT_TRUE(client);
  ASSERT_EQ(socks5_connect(client.get()), 0x00) << trace();
  ASSERT_TRUE(servers.wait_log("accepted 1")) << servers.log();

  stop_core();
  EXPECT_EQ(read_outcome(client.get(), 5'000), ReadOutcome::End);
  EXPECT_TRUE(servers.wait_log("ended 1")) << servers.log();
}

constexpr int kSilentClients = 2000;

// kSilentClients connections to the SOCKS port from inside `ns`, all made
// (handed to the listener's queue) within the guard time; fewer when some
// did not get through.
std::vector<base::UniqueFd> silent_clients(const NetNamespace& ns) {
  std::vector<base::UniqueFd> clients = connect_from(ns, kSocksPort, kSilentClients);
  std::vector<base::UniqueFd> connected;
  const auto deadline = Clock::now() + kGuard;
  for (auto& fd : clients) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int error = 0;
    socklen_t len = sizeof error;
    if (wait_ready(fd.get(), POLLOUT, static_cast<int>(std::max<long>(left.count(), 0))) &&
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
      connected.push_back(std::move(fd));
  }
  return connected;
}

// How many of `clients` the other side has closed (read end or error).
int ended(const std::vector<base::UniqueFd>& clients) {
  std::vector<pollfd> fds;
  for (const auto& fd : clients)
    fds.push_back(pollfd{fd.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 0) < 0) return -1;
  int n = 0;
  for (const auto& p : fds) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char byte = 0;
    if (::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++n;
  }
  return n;
}

// The test process's own limit of open files raised to `want` (or its hard
// limit); false when the hard limit is lower.
bool raise_own_nofile(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class SilentClients : public SystemModeFaults {
 protected:
  // Starts the service with a soft limit of `service_nofile` open files and
  // the core with ss-server, then opens the silent clients. Tests skip where
  // the limits cannot be set.
  void start(long service_nofile) {
    if (!raise_own_nofile(kSilentClients + 1024))
      GTEST_SKIP() << "the hard limit of open files is below " << kSilentClients + 1024;
    start_service();
    inherited_nofile_ = soft_nofile(service_->pid());
    rlimit limit{};
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    hard_nofile_ = limit.rlim_max == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_max);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < rlim_t(service_nofile))
      GTEST_SKIP() << "the service's hard limit of open files is " << limit.rlim_max;
    limit.rlim_cur = static_cast<rlim_t>(service_nofile);
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_EQ(soft_nofile(service_->pid()), service_nofile);
    run_core(ss_settings());
    fds_before_ = open_fds(service_->pid());
    clients_ = silent_clients(A());
    ASSERT_EQ(clients_.size(), std::size_t{kSilentClients}) << A().exec("ss -s");
  }

  // The handshake limit ends every silent client, and the service gives
  // back every descriptor it took for them.
  void expect_all_dropped() {
    EXPECT_TRUE(
        eventually([&] { return ended(clients_) == kSilentClients; }, 2 * kCoreLimit + kGuard))
        << ended(clients_) << " of " << kSilentClients << " silent clients ended";
    EXPECT_TRUE(eventually([&] { return open_fds(service_->pid()) <= fds_before_; }))
        << open_fds(service_->pid()) << " descriptors open, " << fds_before_ << " before";
  }

  long inherited_nofile_ = 0;  // the service's soft limit once it started
  long hard_nofile_ = 0;
  int fds_before_ = 0;
  std::vector<base::UniqueFd> clients_;
};

TEST_F(SilentClients, DoNotHoldUpThePipeOrOtherClients) {
  start(kSilentClients + 1024);
  if (IsSkipped() || HasFatalFailure()) return;
  // The service raised the soft limit it inherited to its hard limit.
  EXPECT_EQ(inherited_nofile_, hard_nofile_);
  // The service took them all.
  EXPECT_TRUE(eventually([&] {
    return open_fds(service_->pid()) >= fds_before_ + kSilentClients * 95 / 100;
  })) << open_fds(service_->pid())
      << " descriptors open, " << fds_before_ << " before";
  expect_alive_and_fetching("beside-silent-clients");
  // All of that happened while the silent clients were still connected.
  EXPECT_LT(ended(clients_), kSilentClients / 20);
  expect_all_dropped();
  stop_core();
}

TEST_F(SilentClients, BeyondTheDescriptorLimitTheServiceRecovers) {
  // With a limit of 1024 open files (set here after the service started)
  // the silent clients take every descriptor the service may open until the
  // handshake limit drops them. Then the pipe and new clients must be served
  // again.
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build needs descriptors of its own: UBSan's vptr check tests
  // whether memory is readable through a pipe, and with no descriptor left
  // it takes a sound object for a bad one and ends the process ("invalid
  // vptr" in cancellation_signal.hpp). Its suppressions are read only then,
  // which needs a descriptor too.
  GTEST_SKIP() << "the sanitizers' runtime cannot work without descriptors";
#endif
  start(1024);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return hello(1s); }, 2 * kCoreLimit + kGuard)) << trace();
  expect_all_dropped();
  expect_alive_and_fetching("after-descriptors-ran-out");
  stop_core();
}

// A pipe client that sends its requests and goes at once, without waiting
// for any answer.
class PipeClientGone : public SystemModeFaults {
 protected:
  void SetUp() override {
    SystemModeFaults::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_service();
    ASSERT_EQ(setup(), 0) << trace();
  }

  // Sends `sent`, closes the pipe at once and greets the service as the
  // next client.
  void send_and_go(const std::vector<AppMsg>& sent) {
    for (const AppMsg& msg : sent)
      ASSERT_TRUE(client_.send(msg));
    client_.close();
    inbox_.clear();
    ASSERT_TRUE(client_.hello_within(service_->pipe_path())) << trace();
  }

  // The Starts the service has carried out so far.
  int starts_logged() const {
    const std::string line = "[start] use iface wan0";
    const std::string log = service_->log_text();
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++n;
    return n;
  }

  // Start and Stop work as ever from the new client.
  void expect_start_and_stop(const std::string& label) {
    ASSERT_EQ(start_system(record_), 0) << trace();
    inbox_.clear();  // what the gone client's core said before
    ASSERT_TRUE(inbox_.event("Started|", 20s)) << trace();
    EXPECT_EQ(service_ports_in_use(A()), kServicePorts);
    expect_alive_and_fetching(label);
    stop_core();
  }

  const std::string record_ = record_json(link_of(ss_settings()));
};

TEST_F(PipeClientGone, InTheMiddleOfStart) {
  // The Start is carried out though its Result finds no one; the next
  // client finds that core running, and Stop and Start work from it.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int starts_before = starts_logged();
    send_and_go({ffi::StartSystem{record_}});
    EXPECT_TRUE(eventually([&] { return starts_logged() == starts_before + 1; })) << trace();
    EXPECT_TRUE(eventually([&] { return service_ports_in_use(A()) == kServicePorts; }))
        << A().exec("ss -Hlntup");
    expect_alive_and_fetching("left-running-" + std::to_string(round));
    stop_core();
    expect_start_and_stop("restarted-" + std::to_string(round));
  }
}

TEST_F(PipeClientGone, RequestsBehindAnUnansweredOneAreCarriedOut) {
  // Whether the client is gone before the Start's Result is written or only
  // after, every request it sent is carried out, in order.
  const struct {
    const char* name;  // also a URL's query value
    std::vector<AppMsg> sent;
    int starts;  // the StartSystem requests among them
    std::vector<int> ports;
  } cases[] = {
      {"start-then-stop", {ffi::StartSystem{record_}, ffi::Stop{}}, 1, {}},
      {"start-twice", {ffi::StartSystem{record_}, ffi::StartSystem{record_}}, 2, kServicePorts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int starts_before = starts_logged();
    send_and_go(c.sent);
    EXPECT_TRUE(eventually([&] { return starts_logged() == starts_before + c.starts; })) << trace();
    EXPECT_TRUE(eventually([&] { return service_ports_in_use(A()) == c.ports; }))
        << A().exec("ss -Hlntup");
    if (!c.ports.empty()) stop_core();
    expect_start_and_stop(std::string("after-") + c.name);
  }
}

}  // namespace
}  // namespace tarnix::test
