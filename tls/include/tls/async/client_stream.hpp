// The byte stream a finished TLS handshake hands back: plaintext in and out
// over the owned transport below it, with close_notify on shutdown. It does
// no cryptography itself; it moves records between the transport and the
// connection.
//
// One reader and one writer may use it at the same time (a two-way copy
// does): a read only waits in the transport's read and a write only in the
// transport's write or flush, and neither leaves the connection half-changed
// across a wait. Two concurrent readers, or two concurrent writers, are not
// supported.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/notify.hpp"
#include "tls/client/connection.hpp"
#include "tls/record/chunk_queue.hpp"

namespace tarnix::tls {

enum class TlsStreamState : std::uint8_t {
  // The handshake is left open for early data; it completes on the first
  // write, flush or shutdown.
  Early,
  Open,
  // close_notify arrived (or the transport aborted the connection).
  ReadClosed,
  // Our close_notify went out.
  WriteClosed,
  Closed,
};

class TlsClientStream final : public base::ByteStream {
 public:
  // Plaintext written before the handshake lets it out waits here, up to
  // this many bytes.
  static constexpr std::size_t kSendableLimit = 65536;

  TlsClientStream(std::unique_ptr<base::ByteStream> transport, TlsClientConnection connection,
                  TlsStreamState state = TlsStreamState::Open);
  TlsClientStream(const TlsClientStream&) = delete;
  TlsClientStream& operator=(const TlsClientStream&) = delete;

  // Received plaintext; 0 once close_notify has arrived. A transport that
  // ends without close_notify fails every read with UnexpectedEof.
  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  // Seals what the connection takes and writes the records out before
  // answering with the count taken.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  // Several buffers sealed together (records may span buffer boundaries).
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some_vectored(
      std::span<const base::ByteSpan> buffers);
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  // Sends close_notify (once), writes out every queued record and shuts the
  // transport's sending side.
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override {
    return transport_->local_address();
  }

  TlsStreamState state() const { return state_; }
  TlsClientConnection& connection() { return connection_; }
  const TlsClientConnection& connection() const { return connection_; }
  base::ByteStream& transport() { return *transport_; }

 private:
  class WriteScope;

  // Sends what fits as early data and, once none is sent, completes the
  // handshake (re-sending refused early data as ordinary data). Returns the
  // bytes taken as early data; 0 outside Early.
  boost::asio::awaitable<base::IoResult<std::size_t>> drive_early_data(
      std::span<const base::ByteSpan> buffers);
  // Hands plaintext to the connection and writes the records it sealed.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_plaintext(
      std::span<const base::ByteSpan> buffers);
  boost::asio::awaitable<base::IoResult<void>> write_out_records();
  void shut_read_side();

  std::unique_ptr<base::ByteStream> transport_;
  TlsClientConnection connection_;
  TlsStreamState state_;
  ChunkQueue sendable_{kSendableLimit};
  // The transport reported its end; it is not read again.
  bool transport_eof_ = false;
  // A write to the transport is under way (the read path then leaves the
  // alert of a failure to it).
  bool writing_ = false;
  base::Bytes early_buffer_;
  std::size_t early_position_ = 0;
  // Wakes reads that wait for the handshake to complete.
  base::Notify early_done_;
};

}  // namespace tarnix::tls
