#include "transport_io.hpp"

#include <fmt/format.h>

#include <string>

namespace tarnix::tls::async_io {

IoError tls_io_error(IoKind kind, const TlsError& error) {
  return IoError::boxed(kind, error.display(), error.debug());
}

bool is_handshaking(const TlsCommonState& common) {
  return !(common.may_send_application_data && common.app_data_receivable);
}

boost::asio::awaitable<IoResult<std::size_t>> write_records(ByteStream& transport,
                                                            ChunkQueue& out) {
  if (out.empty()) co_return 0;
  // The span stays valid across the wait: chunks are only appended behind
  // it, and only this write consumes from the front.
  const ByteSpan offered = out.readable();
  IoResult<std::size_t> written = co_await transport.write_some(offered);
  if (!written) co_return std::unexpected(written.error());
  if (*written > offered.size()) {
    out.consume(offered.size());
    co_return std::unexpected(IoError::other(
        fmt::format("illegal write_vectored return value ({} > {})", *written, offered.size())));
  }
  out.consume(*written);
  co_return *written;
}

boost::asio::awaitable<IoResult<void>> write_all_records(ByteStream& transport, ChunkQueue& out) {
  while (!out.empty()) {
    IoResult<std::size_t> written = co_await write_records(transport, out);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return std::unexpected(IoError(IoKind::WriteZero));
  }
  co_return IoResult<void>{};
}

namespace {

IoError read_refusal(const TlsReadError& refusal) {
  const IoKind kind =
      refusal.kind == TlsReadError::Kind::MessageBufferFull ? IoKind::InvalidData : IoKind::Other;
  return IoError::custom(kind, std::string(refusal.text()));
}

}  // namespace

boost::asio::awaitable<IoResult<std::size_t>> read_from_transport(ByteStream& transport,
                                                                  TlsConnectionCore& core) {
  const ChunkQueue& plaintext = core.common().plaintext_in;
  if (plaintext.limit() && plaintext.queued_len() > *plaintext.limit())
    co_return std::unexpected(
        read_refusal(TlsReadError{TlsReadError::Kind::PlaintextBufferFull, {}}));
  if (core.common().close_notify_received) co_return 0;
  // The read goes straight into the input buffer's free part; the transport's
  // error is passed on as it is, text included.
  auto space = core.input().prepare_record_read(core.joiner().active());
  if (!space) co_return std::unexpected(read_refusal(space.error()));
  IoResult<std::size_t> got = co_await transport.read_some(*space);
  if (!got) co_return std::unexpected(got.error());
  if (*got > space->size())
    internal_fault("a transport read reported more bytes than it was given");
  core.input().commit(*got);
  co_return *got;
}

bool peer_closed(const IoError& error) {
  return error.kind() == IoKind::BrokenPipe || error.kind() == IoKind::ConnectionReset;
}

boost::asio::awaitable<IoResult<std::size_t>> read_step(ByteStream& transport,
                                                        TlsConnectionCore& core, bool& writing) {
  IoResult<std::size_t> got = co_await read_from_transport(transport, core);
  if (!got) co_return std::unexpected(got.error());
  auto processed = core.process_records();
  if (!processed) {
    // The connection queued its alert for the failure (behind any records
    // still waiting, a last flight say); they get one chance to reach the
    // peer, whatever becomes of them.
    if (!writing) {
      writing = true;
      if (co_await write_all_records(transport, core.common().tls_out))
        (void)co_await transport.flush();
      writing = false;
    }
    co_return std::unexpected(tls_io_error(IoKind::InvalidData, processed.error()));
  }
  co_return *got;
}

boost::asio::awaitable<IoResult<void>> complete_handshake(ByteStream& transport,
                                                          TlsConnectionCore& core) {
  const IoError handshake_eof = IoError::custom(IoKind::UnexpectedEof, "tls handshake eof");
  TlsCommonState& common = core.common();
  while (is_handshaking(common)) {
    if (core.wants_write()) {
      if (auto written = co_await write_all_records(transport, common.tls_out); !written) {
        // A server that refuses part of our flight answers with an alert and
        // closes before the rest is written: its alert says more than the
        // broken pipe does.
        if (peer_closed(written.error())) {
          bool writing = true;
          if (auto got = co_await read_step(transport, core, writing); !got)
            co_return std::unexpected(got.error());
        }
        co_return std::unexpected(written.error());
      }
      if (auto flushed = co_await transport.flush(); !flushed)
        co_return std::unexpected(flushed.error());
    }
    // A connection that wants nothing more while still handshaking would
    // wait forever.
    if (!core.wants_read()) co_return std::unexpected(handshake_eof);
    bool writing = false;
    IoResult<std::size_t> got = co_await read_step(transport, core, writing);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(handshake_eof);
  }
  // The last flight (a client Finished, say) leaves before the caller gets
  // the stream.
  if (auto written = co_await write_all_records(transport, common.tls_out); !written)
    co_return std::unexpected(written.error());
  co_return co_await transport.flush();
}

}  // namespace tarnix::tls::async_io
