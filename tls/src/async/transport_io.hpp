// The steps the connector and the client stream share: moving queued records
// to the transport, reading the transport into the connection and
// processing what arrived, and running the handshake to its end. Every
// transport error comes back as the transport reported it; the connection's
// own failures become I/O errors carrying the TLS error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "base/byte_stream.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/record/chunk_queue.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/connection_core.hpp"

namespace tarnix::tls::async_io {

using base::ByteStream;
using base::IoError;
using base::IoKind;
using base::IoResult;

// An I/O error of `kind` that displays as the TLS error.
IoError tls_io_error(IoKind kind, const TlsError& error);

// Application data may not yet flow both ways.
bool is_handshaking(const TlsCommonState& common);

// One write of queued records: the unwritten part of the first record is
// offered (the byte-stream interface has no gathered write). Returns what
// the transport took, 0 when nothing is queued.
boost::asio::awaitable<IoResult<std::size_t>> write_records(ByteStream& transport, ChunkQueue& out);

// Writes every queued record; a write that takes nothing fails with
// WriteZero.
boost::asio::awaitable<IoResult<void>> write_all_records(ByteStream& transport, ChunkQueue& out);

// One read from the transport into the connection's input buffer: 0 at the
// transport's end of stream, and 0 without reading once close_notify has
// arrived.
boost::asio::awaitable<IoResult<std::size_t>> read_from_transport(ByteStream& transport,
                                                                  TlsConnectionCore& core);

// One read and the processing of what arrived. When processing fails, the
// alert the connection queued for it gets one write attempt and the failure
// comes back as InvalidData. `writing` tells whether a write to the
// transport is under way (the alert is then left to it) and is held set
// while the alert is written.
boost::asio::awaitable<IoResult<std::size_t>> read_step(ByteStream& transport,
                                                        TlsConnectionCore& core, bool& writing);

// Runs the handshake to its end: writes queued records, flushes, reads and
// processes until application data may flow both ways, then writes out what
// is left and flushes the transport once more.
boost::asio::awaitable<IoResult<void>> complete_handshake(ByteStream& transport,
                                                          TlsConnectionCore& core);

}  // namespace tarnix::tls::async_io
