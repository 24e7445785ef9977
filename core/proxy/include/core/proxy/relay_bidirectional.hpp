// The two-way copy between an inbound's client stream and the stream the
// dispatcher connected for it (SOCKS, HTTP CONNECT and TUN connections).
//
// Plain copy (direct connections): both directions start at once.
//
// Proxied copy: the client's first bytes are waited for, up to 500 ms, so
// that they travel with the outbound protocol's header. Data in time is
// written first; a client that stays silent (a protocol where the server
// speaks first) gets one empty write to the outbound, which its protocol
// layer turns into the bare header; a client that closes before sending
// anything ends the copy with success and nothing written.
//
// Then each direction reads into its buffer, writes all of it on, and
// flushes the destination before reading again. At the end of a source the
// destination is flushed and its write side shut down; the other direction
// goes on. The copy ends with success once both directions have ended, or
// with the first error of either, which abandons the other at once. There is
// no idle limit. Traffic counting is the streams' business (CountedStream).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"

namespace tarnix::core::proxy {

// Buffer size of each direction of a plain copy.
inline constexpr std::size_t kPlainCopySize = 8192;
// Copy sizes of an outbound layer without framing of its own.
inline constexpr std::size_t kDefaultOutboundCopySize = 4096;

struct CopyPlan {
  enum class Mode { Plain, Proxied };

  Mode mode = Mode::Plain;
  // Buffer of the outbound → client direction: the outbound's read size
  // (several Shadowsocks chunks' plaintext, for example). Borrowed only while
  // data flows.
  std::size_t to_client_size = kPlainCopySize;
  // Buffer of the client → outbound direction: the outbound's write size
  // (one Shadowsocks write batch, for example). Borrowed only while data
  // flows.
  std::size_t to_outbound_size = kPlainCopySize;
  // Times the first-data wait of a proxied copy; unused by a plain one.
  base::Clock* clock = nullptr;

  static CopyPlan plain() { return CopyPlan{}; }
  // A size of 0 stands for a layer without framing (4096 bytes).
  static CopyPlan proxied(std::size_t outbound_read_size, std::size_t outbound_write_size,
                          base::Clock& clock);
};

// Copies until both directions have ended or one fails. Both streams are
// borrowed and must outlive the returned awaitable. A write that takes no
// bytes fails with kind WriteZero ("write zero byte into writer" while
// copying). Cancelling the awaiting task cancels both directions.
boost::asio::awaitable<base::IoResult<void>> relay_bidirectional(base::ByteStream& client,
                                                                 base::ByteStream& outbound,
                                                                 CopyPlan plan);

// The error of a copy write that took no bytes.
base::IoError write_zero_byte();

}  // namespace tarnix::core::proxy
