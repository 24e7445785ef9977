// The latency probe of one outbound: a GET of "/generate_204" on a public
// HTTP endpoint (port 80) through the outbound, timed from the probe's start.
//
// probe_exchange runs the HTTP part over a connected stream:
//   - the request is written and the response head read line by line;
//   - with no known body length the result is the time up to the end of the
//     head; a known length is drained first;
//   - a response marked "connection: close" gives that first measurement;
//   - otherwise the same request is sent again on the warm stream and the
//     time until the first line of its answer is the result; if that second
//     round trip fails, the first measurement stands.
// probe_latency adds the connect (through a callback, so the dispatcher's
// outbound path plugs in) and the 10-second deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"

namespace tarnix::core::proxy {

inline constexpr std::chrono::seconds kProbeDeadline{10};

// The request, with CRLF line ends: 75 bytes plus the length of `host`.
std::string probe_request(std::string_view host);

// Sends the request over `stream` and reads the answer; durations run from
// `t0` (the probe's start, connect included) and are never negative. Fails
// with the stream's error, with UnexpectedEof ("early eof") when the stream
// ends inside the response head, or with WriteZero.
boost::asio::awaitable<base::IoResult<base::Clock::duration>> probe_exchange(
    base::ByteStream& stream, std::string_view host, base::Clock& clock,
    base::Clock::time_point t0);

// Connects a stream to the probe endpoint through the outbound.
using ProbeConnect =
    std::function<boost::asio::awaitable<base::IoResult<std::unique_ptr<base::ByteStream>>>()>;

// Finished with a delay, failed with an error, or stopped by the deadline.
using ProbeOutcome = std::variant<base::Clock::duration, base::IoError, base::TimedOut>;

// Connect and exchange under kProbeDeadline of `clock`. A probe cut off by
// the deadline is abandoned, which closes its stream. `host` must stay valid
// until the awaitable completes.
boost::asio::awaitable<ProbeOutcome> probe_latency(ProbeConnect connect, std::string_view host,
                                                   base::Clock& clock);

// The delay reported for an outcome: whole milliseconds of a finished probe,
// -1 for a failed one, 0 when the deadline passed (the line list shows every
// delay of 0 or less as a time-out).
std::int32_t ping_delay_millis(const ProbeOutcome& outcome);

}  // namespace tarnix::core::proxy
