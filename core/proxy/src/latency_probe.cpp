/*
 * Measures the delay of a connection with a small HTTP request. probe_latency sets the deadline
 * around connecting and exchanging; probe_exchange times the first answer from before the connect
 * and, when the connection can be reused, repeats the request and reports that shorter round trip
 * instead. ping_delay_millis flattens the outcome into one number.
 */
#include "core/proxy/latency_probe.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "line_reader.hpp"
#include "probe_response_head.hpp"

namespace tarnix::core::proxy {

namespace asio = boost::asio;
using Duration = base::Clock::duration;

namespace {

// A clock that reads earlier than `from` gives zero, so a measured delay never turns negative and
// looks like the -1 of a failure.
Duration elapsed_since(base::Clock& clock, base::Clock::time_point from) {
  return std::max(clock.now() - from, Duration::zero());
}

asio::awaitable<base::IoResult<Duration>> connect_and_exchange(const ProbeConnect& connect,
                                                               std::string_view host,
                                                               base::Clock& clock,
                                                               base::Clock::time_point t0) {
  auto stream = co_await connect();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await probe_exchange(**stream, host, clock, t0);
}

}  // namespace

// Keep-alive asks the server to leave the connection open, which the second, warm request depends
// on.
std::string probe_request(std::string_view host) {
  return fmt::format(
      "GET /generate_204 HTTP/1.1\r\nHost: {}\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
      host);
}

asio::awaitable<base::IoResult<Duration>> probe_exchange(base::ByteStream& stream,
                                                         std::string_view host, base::Clock& clock,
                                                         base::Clock::time_point t0) {
  const std::string request = probe_request(host);
  const base::ByteSpan request_bytes = base::as_bytes(request);
  if (auto sent = co_await base::write_all(stream, request_bytes); !sent)
    co_return std::unexpected(std::move(sent.error()));

  LineReader reader(stream);
  ProbeResponseHead head;
  bool status = true;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (line->empty()) co_return std::unexpected(base::early_eof());
    if (status) {
      head.status_line(*line);
      status = false;
    } else if (!head.header_line(*line)) {
      break;
    }
  }

  const auto body_length = head.body_length();
  // Without a known length there is no telling where the body ends and a second answer would
  // begin, so the first measurement is final.
  if (!body_length) co_return elapsed_since(clock, t0);
  // The body has to be drained, or its bytes would be taken for the status line of the second
  // answer.
  if (auto drained = co_await reader.skip(*body_length); !drained)
    co_return std::unexpected(std::move(drained.error()));
  const Duration first = elapsed_since(clock, t0);
  if (head.closing()) co_return first;

  // The warm round trip leaves the connect out. Its failure is not the
  // probe's: the first measurement stands.
  const auto t1 = clock.now();
  if (auto sent = co_await base::write_all(stream, request_bytes); !sent) co_return first;
  auto line = co_await reader.read_line();
  if (!line || line->empty()) co_return first;
  co_return elapsed_since(clock, t1);
}

asio::awaitable<ProbeOutcome> probe_latency(ProbeConnect connect, std::string_view host,
                                            base::Clock& clock) {
  // Taken before the connect, so the first measurement includes it.
  const auto t0 = clock.now();
  const Duration deadline = kProbeDeadline;
  auto result =
      co_await base::with_timeout(clock, deadline, connect_and_exchange(connect, host, clock, t0));
  // The outer result tells a timeout, the inner one an I/O error.
  if (!result) co_return ProbeOutcome(result.error());
  if (!*result) co_return ProbeOutcome(std::move(result->error()));
  co_return ProbeOutcome(**result);
}

// A delay is cut to whole milliseconds, 12.9 ms giving 12; a timeout gives 0 and an error -1.
std::int32_t ping_delay_millis(const ProbeOutcome& outcome) {
  if (const auto* delay = std::get_if<Duration>(&outcome))
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count());
  if (std::holds_alternative<base::TimedOut>(outcome)) return 0;
  return -1;
}

}  // namespace tarnix::core::proxy
