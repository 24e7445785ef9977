/*
 * Runs the latency probe against a small HTTP server on loopback and compares the delay it reports
 * with an exact number. Time is a manual clock shared by both sides: connect_to and serve move it
 * forward by set amounts, so no result depends on the speed of the machine. For a table row the
 * server and the probe run side by side on one executor, and the test waits for both. The outcome
 * then goes through ping_delay_millis, whose mapping has a test of its own at the end.
 */
#include "core/proxy/latency_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "async_test_support.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::testing::run_async;
using namespace std::chrono_literals;

// The Host line of kRequest repeats this name and serve compares whole requests, so the two must
// change together.
constexpr std::string_view kHost = "probe.test";
// Written out here rather than taken from probe_request: 75 + 10 bytes.
constexpr std::string_view kRequest =
    "GET /generate_204 HTTP/1.1\r\nHost: probe.test\r\nConnection: keep-alive\r\n"
    "Accept: */*\r\n\r\n";

// What the server does with one request: move the probe's clock (the time
// the answer takes), then write `response`, and close if told to.
struct Answer {
  // Added to the clock before the response is written, so the probe sees the time as already gone
  // when the bytes arrive.
  std::chrono::milliseconds takes;
  std::string response;
  // With an empty response this ends the connection without a single byte of answer.
  bool close = false;
};

struct ProbeCase {
  const char* name;
  std::vector<Answer> answers;
  // In milliseconds, as ping_delay_millis gives it: -1 stands for an error and 0 for a timeout.
  std::int32_t delay;
  std::size_t requests;  // that reached the server
  // When set, the outcome must also hold an IoError of this kind; when empty, only the delay and
  // the request count are checked.
  std::optional<base::IoKind> error = std::nullopt;
  bool refuse = false;  // nothing listens
};

// Connecting takes 100 ms of the clock, so a delay of 130 is the first
// answer measured from the start and 7 the warm second round trip.
constexpr auto kConnectTakes = 100ms;

// It has no length header, yet the probe is expected to go on to a second request after it, while
// a 200 without a length stops the probe at the first answer.
const std::string k204 = "HTTP/1.1 204 No Content\r\n\r\n";
// Five body bytes with a line end inside: left unread, they would be taken
// for the second answer at once.
const std::string k200Five = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhi\r\n!";

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// Serves one connection and returns how many whole requests came in, answered or not.
asio::awaitable<std::size_t> serve(tcp::acceptor& acceptor, const std::vector<Answer>& answers,
                                   base::ManualClock& clock) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  // Kept across rounds, because a read may bring in more than one request's bytes; only the n
  // bytes up to and including the blank line are removed each time.
  std::string in;
  std::size_t requests = 0;
  for (std::size_t i = 0;; ++i) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the probe ended and closed its stream
    EXPECT_EQ(in.substr(0, n), kRequest);
    in.erase(0, n);
    ++requests;
    // A request past the last answer is counted and left in silence. A probe that wrongly asked
    // again would thus show up as 2 requests where the row says 1.
    if (i >= answers.size()) continue;
    // Must come before the write: the probe reads the clock once the answer is there. In the
    // silent case the 10 s step passes the deadline, and the empty response then sends nothing.
    clock.advance(answers[i].takes);
    co_await asio::async_write(socket, asio::buffer(answers[i].response), asio::use_awaitable);
    if (answers[i].close) break;
  }
  co_return requests;
}

asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>> connect_to(
    tcp::endpoint endpoint, base::ManualClock& clock) {
  // Moved before the socket connects, so a first answer that takes 30 ms is seen at 100 + 30 = 130
  // ms from the start.
  clock.advance(kConnectTakes);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // The system error is carried over, so that the refused case can check for ConnectionRefused.
  if (ec) co_return std::unexpected(base::IoError(ec));
  co_return std::make_unique<relay::TcpStream>(std::move(socket));
}

TEST_P(Probe, TakesTheRightMeasurement) {
  const ProbeCase& c = GetParam();
  base::ManualClock clock;
  ProbeOutcome outcome = base::TimedOut{};
  std::size_t requests = 0;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, which local_endpoint then tells.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();
    // The endpoint is copied, so it stays usable after the acceptor is closed.
    const ProbeConnect connect = [&clock, endpoint] { return connect_to(endpoint, clock); };
    if (c.refuse) {
      // The port was bound a moment ago and now has no listener, so the connect is refused. No
      // server runs here, and requests stays 0.
      acceptor.close();
      outcome = co_await probe_latency(connect, kHost, clock);
      co_return;
    }
    // Both must be waited for: the server's count is final only when its loop ends, which in the
    // rows without close happens once the probe has let its stream go.
    auto [order, serve_failed, seen, probe_failed, result] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, serve(acceptor, c.answers, clock), asio::deferred),
            asio::co_spawn(ex, probe_latency(connect, kHost, clock), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // co_spawn hands an exception over as a value; without the rethrow a failed server would look
    // like a wrong count.
    if (serve_failed) std::rethrow_exception(serve_failed);
    if (probe_failed) std::rethrow_exception(probe_failed);
    requests = seen;
    outcome = std::move(result);
  });
  EXPECT_EQ(ping_delay_millis(outcome), c.delay);
  EXPECT_EQ(requests, c.requests);
  if (c.error) {
    const auto* error = std::get_if<base::IoError>(&outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), *c.error) << error->debug();
  }
}

// With two good answers the expected delay is the second one's 7 ms alone; when the second fails,
// the first measurement of 130 ms stands although 2 requests were sent. In the row with two
// lengths the body has 5 bytes: if 3 were believed, two of them would be left in front of the
// second answer.
INSTANTIATE_TEST_SUITE_P(
    Servers, Probe,
    ::testing::Values(
        ProbeCase{"keep_alive_204_measures_second_round_trip", {{30ms, k204}, {7ms, k204}}, 7, 2},
        ProbeCase{"connection_close_reports_first_answer",
                  {{30ms, "HTTP/1.1 204 No Content\r\nConnection: Close\r\n\r\n", true}},
                  130,
                  1},
        ProbeCase{"status_200_without_length_stops_at_head",
                  {{30ms, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody\r\n"}},
                  130,
                  1},
        ProbeCase{
            "lower_case_content_length_is_drained", {{30ms, k200Five}, {7ms, k200Five}}, 7, 2},
        ProbeCase{
            "later_length_with_plus_replaces_earlier",
            {{30ms, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: +5\r\n\r\nhi\r\n!"},
             {7ms, k204}},
            7,
            2},
        ProbeCase{"unreadable_length_makes_it_unknown",
                  {{30ms, "HTTP/1.1 204 No Content\r\nContent-Length: 5x\r\n\r\n"}},
                  130,
                  1},
        ProbeCase{"unicode_white_space_is_trimmed",
                  {{30ms,
                    "HTTP/1.1 204 No Content\r\nconnection:\xC2\xA0"
                    "close\xE3\x80\x80\r\n\r\n"}},
                  130,
                  1},
        ProbeCase{"end_inside_head_fails",
                  {{30ms, "HTTP/1.1 204 No Content\r\nServer: t\r\n", true}},
                  -1,
                  1,
                  base::IoKind::UnexpectedEof},
        ProbeCase{"endless_header_line_fails",
                  {{30ms, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70 * 1024, 'a')}},
                  -1,
                  1,
                  base::IoKind::InvalidData},
        ProbeCase{"failed_second_round_trip_keeps_first", {{30ms, k204}, {7ms, "", true}}, 130, 2},
        ProbeCase{"silent_server_meets_the_deadline", {{10s, ""}}, 0, 1},
        ProbeCase{"refused_connect_fails", {}, -1, 0, base::IoKind::ConnectionRefused, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The nanoseconds are cut down to whole milliseconds, not rounded: 1,999,999,999 ns gives 1999 and
// not 2000.
TEST(PingDelay, MapsEachOutcome) {
  EXPECT_EQ(ping_delay_millis(ProbeOutcome(std::chrono::nanoseconds(1'999'999'999))), 1999);
  EXPECT_EQ(ping_delay_millis(ProbeOutcome(base::IoError(base::IoKind::ConnectionRefused))), -1);
  EXPECT_EQ(ping_delay_millis(ProbeOutcome(base::TimedOut{})), 0);
}

}  // namespace
}  // namespace tarnix::core::proxy
