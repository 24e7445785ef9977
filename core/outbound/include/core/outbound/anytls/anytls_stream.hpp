// The client side of one AnyTLS connection: stream 1 inside the framing of
// frame.hpp, over a relay stream whose TLS layer gives the confidentiality.
//
// Writes: every call becomes one packet, one write to the inner stream,
// holding one data frame of at most 65535 caller bytes. While the packet
// counter (2 after the handshake) is below the scheme's stop and the scheme
// has sizes for it, the packet is padded with a waste frame to the first
// size drawn; unpadded packets carry the heartbeat response the reader owes.
// An empty write sends nothing and reports 0.
//
// Reads: frames are parsed until a data frame arrives. A close frame, or the
// inner stream ending between frames, is the end of the stream; an alert
// fails the read; a padding-scheme update replaces the process-wide scheme
// (this stream keeps its snapshot); a heartbeat request is answered by the
// writer; every other frame is dropped. Frame ids are not looked at.
//
// Errors:
//   alert frame: Interrupted, "failed to read data from inner stream"
//   inner stream ends inside a frame: UnexpectedEof,
//     "anytls stream closed in the middle of a frame"
//   inner write takes nothing: WriteZero, "failed to write whole data"
//   the inner stream's own errors: unchanged
//
// Flush and shutdown go to the inner stream; no close frame is ever sent.
// Reading and writing may run in different tasks: they share only the packet
// counter and the heartbeat flag, both atomic, and the read-only scheme.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/outbound/anytls/padding_scheme.hpp"

namespace tarnix::core::anytls {

class AnyTlsStream final : public base::ByteStream {
 public:
  AnyTlsStream(std::unique_ptr<base::ByteStream> inner,
               std::shared_ptr<const AnyTlsPaddingScheme> scheme);
  AnyTlsStream(AnyTlsStream&&) noexcept = default;
  AnyTlsStream& operator=(AnyTlsStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // Packets written so far, the two of the handshake included.
  std::uint32_t packets_written() const { return shared_->packets.load(); }

 private:
  enum class ReadState { NeedFrame, Pending, Ended };
  enum class WriteState { Start, Flushing };
  struct Shared {
    std::atomic<std::uint32_t> packets{2};
    std::atomic<bool> heartbeat_owed{false};
  };

  // Acts on one frame; an alert is the error.
  base::IoResult<void> on_frame(std::uint8_t command, base::ByteSpan data);
  bool buffered_frame_ready() const;
  base::IoResult<void> start_packet(base::ByteSpan data);

  std::unique_ptr<base::ByteStream> inner_;
  std::shared_ptr<const AnyTlsPaddingScheme> scheme_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();

  base::Bytes frames_ = base::Bytes(4096);  // [begin_, end_) not yet parsed
  std::size_t begin_ = 0, end_ = 0;
  base::Bytes pending_;
  std::size_t pending_at_ = 0;
  ReadState read_state_ = ReadState::NeedFrame;

  base::Bytes packet_;
  WriteState write_state_ = WriteState::Start;
  std::size_t accepted_ = 0, flushed_ = 0;
};

// The authentication header: SHA-256 of the password, a 2-byte padding
// length p and p random bytes, p the first size of packet 0 when it lies in
// 0..65535, else 0.
base::Bytes anytls_auth_header(std::string_view password, const AnyTlsPaddingScheme& scheme);

// The handshake packet: the settings frame (stream 0; "v=2", "client=" the
// agent, "padding-md5=" the scheme's MD5, in a random order), the open frame
// and the target's data frame (stream 1), then a waste frame of the first
// size of packet 1 (empty when that is not positive). Fails with "frame
// encode failed" when a frame's data would exceed 65535 bytes (checked
// before anything is allocated) or the target has no wire form.
std::expected<base::Bytes, std::string> anytls_settings_frames(std::string_view client_agent,
                                                               const AnyTlsPaddingScheme& scheme,
                                                               const Address& target);

// Writes the authentication header and the handshake packet on `inner` and
// hands back the stream; nothing is read. Failures (Other, carrying an
// OutboundError AnyTlsErr shown as "anytls  protocal innner err:{}"):
//   "gennerator pannding factor failed"   the current scheme is unreadable
//   "send auth failed,err:"               the header's write failed
//   "frame encode failed"                 as anytls_settings_frames
//   "send setting failed,err:"            the handshake packet's write failed
boost::asio::awaitable<base::IoResult<AnyTlsStream>> anytls_connect(
    std::unique_ptr<base::ByteStream> inner, std::string password, std::string client_agent,
    Address target);

}  // namespace tarnix::core::anytls
