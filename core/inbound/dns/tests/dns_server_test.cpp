// The local DNS server on a loopback port against real clients: dig and kdig
// over UDP and TCP, and small socket clients for what those cannot do
// (garbage, pipelined requests, bare lengths, idle connections).
#include "core/inbound/dns/dns_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using core::dns::DnsName;
using core::dns::Message;
using core::dns::Question;
using namespace std::chrono_literals;

// The server's context over a rule folder: china_dns, so that proxied.test
// gets a fake address without any lookup, while other names are looked up
// at `upstream` and its addresses (10.1/16, 2001:db8::/32) are Direct.
std::shared_ptr<const DnsServerContext> server_context(const test::TempDir& root,
                                                       const std::string& upstream,
                                                       std::shared_ptr<base::Clock> clock) {
  app::testing::write_rules(root, "default.conf",
                            "DOMAIN-SUFFIX,proxied.test,PROXY\nIP-CIDR,10.1.0.0/16,DIRECT\n"
                            "IP-CIDR,2001:db8::/32,DIRECT\n");
  const core::dns::ResolverOptions options{.timeout = 2s, .attempts = 1, .clock = clock};
  auto app = app::build_app_context({}, root.path(), app::testing::test_config(upstream), options);
  EXPECT_TRUE(app) << app.error();
  auto context = build_dns_server_context(
      {.strategy = "china_dns", .direct_dns = upstream, .proxy_dns = "127.0.0.1:9"}, *app, options);
  EXPECT_TRUE(context) << context.error();
  return *context;
}

// The server on 127.0.0.1 and a port of its own, on an io_context with two
// threads of its own, stopped by aborting its task.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<const DnsServerContext> context, DnsServerOptions options)
      : clock_(options.clock), work_(asio::make_work_guard(io_)) {
    std::promise<std::expected<std::uint16_t, std::string>> bound;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          const ip::udp::endpoint local(ip::make_address("127.0.0.1"), 0);
          auto sockets = co_await bind_dns_server_sockets(local);
          if (!sockets) {
            bound.set_value(std::unexpected(sockets.error()));
            co_return;
          }
          const std::uint16_t port = sockets->udp->local_address()->port();
          auto task = start_dns_server(io_.get_executor(), std::move(*sockets), context, options);
          if (!task) {
            bound.set_value(std::unexpected(task.error()));
            co_return;
          }
          task_ = std::move(*task);
          bound.set_value(port);
        },
        asio::detached);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
    auto port = bound.get_future().get();
    if (!port) throw std::runtime_error(port.error());
    port_ = *port;
  }

  ~RunningServer() {
    asio::post(io_, [this] { task_ = {}; });
    // Request tasks outlive the server by design; one still waiting on a
    // test's ManualClock (a lookup's time-out) ends only when that clock
    // moves on.
    if (auto manual = std::dynamic_pointer_cast<base::ManualClock>(clock_)) {
      for (int i = 0; i < 1000 && manual->sleepers() > 0; ++i) {
        manual->advance(std::chrono::hours(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    work_.reset();
    for (auto& thread : threads_)
      thread.join();
  }

  std::uint16_t port() const { return port_; }
  ip::udp::endpoint udp_endpoint() const { return {ip::make_address("127.0.0.1"), port_}; }
  ip::tcp::endpoint tcp_endpoint() const { return {ip::make_address("127.0.0.1"), port_}; }

 private:
  std::shared_ptr<base::Clock> clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  base::Task<void> task_;
  std::uint16_t port_ = 0;
};

// Blocking reads give up after this long, so that a server that wrongly
// stays silent fails the test instead of hanging it (a guard, not a measure).
void guard_reads(int fd) {
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Message server_query(std::string_view name, std::uint16_t id,
                     std::uint16_t type = core::dns::kTypeA) {
  Message request = Message::query(Question{*DnsName::from_text(name), type}, 0);
  request.set_id(id);
  return request;
}

base::Bytes framed(const Message& message) {
  const base::Bytes wire = *message.encode();
  base::Bytes out{static_cast<std::uint8_t>(wire.size() >> 8),
                  static_cast<std::uint8_t>(wire.size())};
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

std::string first_answer(const Message& response) {
  const auto answers = response.answers();
  return answers.empty() ? std::string("(none)") : answers.front().text();
}

// Reads exactly buf.size() bytes with plain recv, which honours the guard of
// guard_reads (Asio's blocking reads would wait on regardless); false at the
// end of the stream, on an error or when the guard runs out.
bool read_exact(int fd, base::MutableByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One framed response from a TCP client socket; none when the server closed.
std::optional<Message> read_framed(ip::tcp::socket& socket) {
  std::array<std::uint8_t, 2> length{};
  if (!read_exact(socket.native_handle(), length)) return std::nullopt;
  base::Bytes body(std::size_t{length[0]} << 8 | length[1]);
  if (!read_exact(socket.native_handle(), body)) return std::nullopt;
  auto message = Message::decode(body);
  if (!message) return std::nullopt;
  return std::move(*message);
}

// Whether the server closed the connection: a read sees the end of the
// stream (or a reset), not the guard running out.
bool closed_by_server(ip::tcp::socket& socket) {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// One datagram; none when the guard runs out.
std::optional<Message> receive_datagram(ip::udp::socket& socket,
                                        ip::udp::endpoint* from = nullptr) {
  std::vector<std::uint8_t> buffer(65536);
  ip::udp::endpoint source;
  socklen_t len = static_cast<socklen_t>(source.capacity());
  const ssize_t n =
      ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0, source.data(), &len);
  if (n < 0) return std::nullopt;
  source.resize(len);
  if (from != nullptr) *from = source;
  auto message = Message::decode(base::ByteSpan(buffer.data(), static_cast<std::size_t>(n)));
  if (!message) return std::nullopt;
  return std::move(*message);
}

// dig's and kdig's output with each run of blanks made one blank.
std::string run_client(const std::string& command) {
  std::string out;
  for (char c : test::run_command(command)) {
    if (c == '\t') c = ' ';
    if (c != ' ' || out.empty() || out.back() != ' ') out.push_back(c);
  }
  return out;
}

// Whether the kernel holds no datagram for the UDP socket on 127.0.0.1:port,
// that is, the server has taken every one sent to it so far.
bool udp_queue_empty(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local) return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

class DnsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new test::Dnsmasq({"--local=/test/", "--host-record=v4.test,10.1.0.4",
                                   "--host-record=both.test,10.1.0.1,2001:db8::1"});
  }
  static void TearDownTestSuite() { delete upstream_; }

  static std::string upstream() { return "127.0.0.1:" + std::to_string(upstream_->port()); }

  static test::Dnsmasq* upstream_;
  test::TempDir root_;
  asio::io_context client_io_;  // for the blocking client sockets only; never run
};

test::Dnsmasq* DnsServer::upstream_ = nullptr;

TEST_F(DnsServer, AnswersDigAndKdigOverUdpAndTcp) {
  auto clock = std::make_shared<base::SteadyClock>();
  RunningServer server(server_context(root_, upstream(), clock), {.clock = clock});
  const std::string at = " @127.0.0.1 -p " + std::to_string(server.port()) + " ";
  const struct {
    const char* query;
    const char* status;
    const char* answer;
  } cases[] = {
      {"v4.test A", "status: NOERROR", "v4.test. 60 IN A 10.1.0.4"},
      {"both.test AAAA", "status: NOERROR", "both.test. 60 IN AAAA 2001:db8::1"},
      {"www.proxied.test A", "status: NOERROR", "www.proxied.test. 20 IN A 198.18.0.1"},
      {"missing.test A", "status: NXDOMAIN", nullptr},
      {"v4.test A +norecurse", "status: NOTIMP", nullptr},
  };
  for (const char* client : {"dig +tries=1 +time=5", "kdig +retry=0 +time=5"}) {
    for (const char* transport : {"+notcp", "+tcp"}) {
      for (const auto& c : cases) {
        const std::string command = std::string(client) + at + transport + " " + c.query;
        SCOPED_TRACE(command);
        const std::string output = run_client(command);
        EXPECT_NE(output.find(c.status), std::string::npos) << output;
        if (c.answer != nullptr) {
          EXPECT_NE(output.find(c.answer), std::string::npos) << output;
        }
      }
    }
  }
  // kdig asks several questions over one kept-open TCP connection.
  const std::string output = run_client("kdig +retry=0 +time=5 +tcp +keepopen" + at +
                                        "v4.test A www.proxied.test A both.test A");
  for (const char* answer : {"v4.test. 60 IN A 10.1.0.4", "www.proxied.test. 20 IN A 198.18.0.1",
                             "both.test. 60 IN A 10.1.0.1"})
    EXPECT_NE(output.find(answer), std::string::npos) << output;
}

// Two requests written at once on one connection come back in order, each
// framed; a garbage datagram gets nothing and the server goes on serving.
TEST_F(DnsServer, PipelinedTcpAndGarbageUdp) {
  auto clock = std::make_shared<base::SteadyClock>();
  RunningServer server(server_context(root_, upstream(), clock), {.clock = clock});

  ip::tcp::socket tcp(client_io_);
  tcp.connect(server.tcp_endpoint());
  guard_reads(tcp.native_handle());
  // The slower one (a lookup upstream) first: order is kept all the same.
  base::Bytes both = framed(server_query("v4.test", 1));
  const base::Bytes second = framed(server_query("a.proxied.test", 2));
  both.insert(both.end(), second.begin(), second.end());
  asio::write(tcp, asio::buffer(both));
  auto first = read_framed(tcp);
  auto next = read_framed(tcp);
  ASSERT_TRUE(first && next);
  EXPECT_EQ(first->id(), 1);
  EXPECT_EQ(first_answer(*first), "v4.test.\t60\tIN\tA\t10.1.0.4");
  EXPECT_EQ(next->id(), 2);
  EXPECT_EQ(first_answer(*next), "a.proxied.test.\t20\tIN\tA\t198.18.0.1");

  ip::udp::socket udp(client_io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  guard_reads(udp.native_handle());
  const std::string garbage = "not a dns message";
  udp.send_to(asio::buffer(garbage), server.udp_endpoint());
  const base::Bytes valid = *server_query("b.proxied.test", 3).encode();
  udp.send_to(asio::buffer(valid), server.udp_endpoint());
  // The first datagram back answers the valid request: the garbage got none.
  ip::udp::endpoint from;
  auto answer = receive_datagram(udp, &from);
  ASSERT_TRUE(answer);
  EXPECT_EQ(from, server.udp_endpoint());
  EXPECT_EQ(answer->id(), 3);
  EXPECT_EQ(first_answer(*answer), "b.proxied.test.\t20\tIN\tA\t198.18.0.2");
}

// Waits (on the test's thread) until `count` coroutines sleep on the clock.
void await_sleepers(const base::ManualClock& clock, std::size_t count) {
  for (int i = 0; i < 10'000 && clock.sleepers() < count; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(clock.sleepers(), count);
}

// A length of 0 closes the connection; a client that sends nothing is closed
// once the idle time has passed, and not before.
TEST_F(DnsServer, TcpZeroLengthAndIdleClient) {
  auto clock = std::make_shared<base::ManualClock>();
  RunningServer server(server_context(root_, upstream(), clock),
                       {.limits = {.tcp_idle_timeout = 30s}, .clock = clock});

  ip::tcp::socket zero(client_io_);
  zero.connect(server.tcp_endpoint());
  guard_reads(zero.native_handle());
  const std::array<std::uint8_t, 2> nothing{0, 0};
  asio::write(zero, asio::buffer(nothing));
  EXPECT_TRUE(closed_by_server(zero));

  ip::tcp::socket idle(client_io_);
  idle.connect(server.tcp_endpoint());
  guard_reads(idle.native_handle());
  await_sleepers(*clock, 1);
  clock->advance(29s);
  // Still open: a request is answered, and the time starts again.
  asio::write(idle, asio::buffer(framed(server_query("c.proxied.test", 4))));
  auto answer = read_framed(idle);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id(), 4);
  await_sleepers(*clock, 1);
  clock->advance(29s);
  asio::write(idle, asio::buffer(framed(server_query("c.proxied.test", 5))));
  ASSERT_TRUE(read_framed(idle));
  await_sleepers(*clock, 1);
  clock->advance(30s);
  EXPECT_TRUE(closed_by_server(idle));
}

// Connections beyond the bound are closed at once; those within keep working.
// UDP requests beyond the in-flight bound are dropped: one stuck on a silent
// upstream fills the bound of 1, so the next one gets nothing, and once the
// stuck one has failed the next is answered again.
TEST_F(DnsServer, BoundsOnConnectionsAndRequests) {
  auto clock = std::make_shared<base::ManualClock>();
  ip::udp::socket silent(client_io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string silent_text = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  RunningServer server(
      server_context(root_, silent_text, clock),
      {.limits = {.max_udp_in_flight = 1, .max_tcp_connections = 2}, .clock = clock});

  std::vector<std::unique_ptr<ip::tcp::socket>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<ip::tcp::socket>(client_io_));
    open.back()->connect(server.tcp_endpoint());
    guard_reads(open.back()->native_handle());
    // Answered, so the server has taken this connection before the next.
    asio::write(*open.back(), asio::buffer(framed(server_query("d.proxied.test", 10 + i))));
    ASSERT_TRUE(read_framed(*open.back()));
  }
  ip::tcp::socket third(client_io_);
  third.connect(server.tcp_endpoint());
  guard_reads(third.native_handle());
  EXPECT_TRUE(closed_by_server(third));
  asio::write(*open[0], asio::buffer(framed(server_query("d.proxied.test", 12))));
  EXPECT_TRUE(read_framed(*open[0]));
  // The two open connections wait for their next request on the clock.
  await_sleepers(*clock, 2);

  ip::udp::socket udp(client_io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  guard_reads(udp.native_handle());
  udp.send_to(asio::buffer(*server_query("stuck.test", 20).encode()), server.udp_endpoint());
  // The lookup's A and AAAA queries both wait for their time-out, beside
  // the two idle connections.
  await_sleepers(*clock, 4);
  udp.send_to(asio::buffer(*server_query("e.proxied.test", 21).encode()), server.udp_endpoint());
  // Taken off the socket (and dropped) before the stuck request is released.
  for (int i = 0; i < 10'000 && !udp_queue_empty(server.port()); ++i)
    std::this_thread::sleep_for(1ms);
  clock->advance(2s);  // the lookup times out: no answer for it either
  open.clear();
  // Once the stuck request has given its place back, requests are answered
  // again; the first answer to come is one of these, never the dropped one.
  const timeval short_wait{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
  std::optional<Message> answer;
  for (std::uint16_t id = 100; id < 150 && !answer; ++id) {
    udp.send_to(asio::buffer(*server_query("e.proxied.test", id).encode()), server.udp_endpoint());
    answer = receive_datagram(udp);
  }
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->id(), 100);
}

TEST(DnsServerStart, NeedsASocket) {
  auto started = start_dns_server(asio::system_executor(), {}, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "local dns server has no socket to listen on");
}

}  // namespace
}  // namespace tarnix::core::inbound::dns
