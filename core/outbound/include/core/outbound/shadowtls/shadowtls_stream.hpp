// The data phase of a ShadowTLS connection: the caller's bytes in records
// that look like TLS application data (record_codec.hpp), over the relay
// stream that carried the cover handshake.
//
// Reads: version 3 skips records of other types and records of the cover
// handshake (tagged from handshake_mac) until the first one that is not, and
// fails a record whose server_mac tag does not match with "appdata verify
// failed" (InvalidData). Version 2 offers every record to the cover TLS
// session first; what it cannot process is data, and from then on the
// session is gone. The relay ending between two records is the end of the
// stream; inside one it is "unexpected eof" (UnexpectedEof).
//
// Writes: one record per call (65531 data bytes at most for version 3,
// 65527 in version 2's first record, 65535 after it), assembled once and
// written from a buffer; a call interrupted by cancellation is completed by
// the next, which reports that record's data count. A relay write that takes
// nothing is "failed to write whole data" (WriteZero).
//
// One reader and one writer may use the stream at the same time: each
// direction keeps its own buffer and state. After an error the tag states
// may have moved on, and the stream is of no further use.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/outbound/shadowtls/record_codec.hpp"
#include "core/outbound/shadowtls/tag_state.hpp"
#include "tls/async/client_stream.hpp"

namespace tarnix::core::shadowtls {

class ShadowTlsStream final : public base::ByteStream {
 public:
  using Prefix = std::array<std::uint8_t, kV2PrefixLen>;

  // Version 2: the cover TLS session is kept (it owns a transport that reads
  // `relay`, so it is dropped before it).
  static ShadowTlsStream v2(std::unique_ptr<base::ByteStream> relay,
                            std::unique_ptr<tls::TlsClientStream> session, Prefix prefix);
  static ShadowTlsStream v3(std::unique_ptr<base::ByteStream> relay, TagState handshake_mac,
                            TagState client_mac, TagState server_mac);

  ShadowTlsStream(ShadowTlsStream&&) noexcept = default;
  ShadowTlsStream& operator=(ShadowTlsStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  // The relay's.
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // Version 2 still holds the cover TLS session.
  bool holds_session() const { return session_ != nullptr; }

 private:
  explicit ShadowTlsStream(std::unique_ptr<base::ByteStream> relay);

  // Reads until the reader holds a whole record; false: the relay ended at a
  // record boundary.
  boost::asio::awaitable<base::IoResult<bool>> read_record();
  // Version 2: the cover session takes the record it can process.
  bool session_consumes(base::ByteSpan record);
  // Looks at the whole record in the reader: true when it holds data (from
  // data_at_ on); false when it is to be skipped, or forged (forged_ set).
  bool take_record();

  std::unique_ptr<base::ByteStream> relay_;
  // Version 2 only, declared after relay_ so that it goes first.
  std::unique_ptr<tls::TlsClientStream> session_;
  std::optional<Prefix> first_prefix_;  // version 2, until the first record
  std::optional<V3ReadTags> v3_read_;   // version 3
  std::optional<TagState> client_mac_;  // version 3

  RecordReader reader_;
  // The current record's data lies in the reader's body from data_at_.
  bool data_ready_ = false;
  std::size_t data_at_ = 0;
  bool forged_ = false;

  base::Bytes write_buf_;
  std::size_t write_pos_ = 0;
  std::size_t write_count_ = 0;  // data bytes of the record in write_buf_
};

// The error of a server that ends the connection inside a record or a
// handshake message.
base::IoError unexpected_eof();

}  // namespace tarnix::core::shadowtls
