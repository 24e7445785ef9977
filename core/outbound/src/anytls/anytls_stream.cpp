/*
 * Carries a plain byte stream inside AnyTLS frames. Reading collects bytes in frames_, decodes one
 * frame at a time and hands out the payload of a Push from pending_ before it looks at the next
 * frame. Writing wraps the caller's data in one packet, padded while the scheme has a size for
 * that packet number, and sends it to the end before the next is built. The two directions meet in
 * shared_, where the reader notes a heartbeat that the writer answers.
 */
#include "core/outbound/anytls/anytls_stream.hpp"

#include <algorithm>
#include <cstring>

#include "core/outbound/anytls/frame.hpp"

namespace tarnix::core::anytls {

namespace asio = boost::asio;

namespace {

// The id that anytls_settings_frames opens with its Syn frame. Incoming frames are acted on
// without comparing theirs.
constexpr std::uint32_t kStreamId = 1;
constexpr std::size_t kInitialCapacity = 4096;

base::IoError alert_error() {
  return base::IoError::custom(base::IoKind::Interrupted, "failed to read data from inner stream");
}
base::IoError torn_frame_error() {
  return base::IoError::custom(base::IoKind::UnexpectedEof,
                               "anytls stream closed in the middle of a frame");
}
base::IoError write_zero_error() {
  return base::IoError::custom(base::IoKind::WriteZero, "failed to write whole data");
}

}  // namespace

AnyTlsStream::AnyTlsStream(std::unique_ptr<base::ByteStream> inner,
                           std::shared_ptr<const AnyTlsPaddingScheme> scheme)
    : inner_(std::move(inner)), scheme_(std::move(scheme)) {
  pending_.reserve(kInitialCapacity);
  packet_.reserve(kInitialCapacity);
}

base::IoResult<void> AnyTlsStream::on_frame(std::uint8_t command, base::ByteSpan data) {
  switch (command_of(command)) {
    case Command::Fin:
      read_state_ = ReadState::Ended;
      break;
    case Command::Push:
      // An empty Push must not become Pending: read_some would return 0, which its caller takes
      // for the end of the stream.
      if (data.empty()) break;
      // Copied into a buffer of its own, so frames_ can be compacted or resized while the payload
      // is handed out in pieces.
      pending_.assign(data.begin(), data.end());
      pending_at_ = 0;
      read_state_ = ReadState::Pending;
      break;
    case Command::Alert:
      return std::unexpected(alert_error());
    case Command::UpdatePaddingScheme:
      // A refused update leaves the scheme as it was and the stream running.
      (void)replace_padding_scheme(data);
      break;
    case Command::HeartRequest:
      // A flag, not a count: several requests before the next unpadded packet get one response.
      shared_->heartbeat_owed.store(true);
      break;
    default:
      break;
  }
  return {};
}

bool AnyTlsStream::buffered_frame_ready() const {
  const base::ByteSpan buffered(frames_.data() + begin_, end_ - begin_);
  return buffered.size() >= frame_bytes_needed(buffered);
}

asio::awaitable<base::IoResult<std::size_t>> AnyTlsStream::read_some(base::MutableByteSpan buf) {
  while (read_state_ == ReadState::NeedFrame) {
    const base::ByteSpan buffered(frames_.data() + begin_, end_ - begin_);
    if (auto frame = decode_anytls_frame(buffered)) {
      // The frame counts as consumed before it is acted on, so one that fails with an Alert is not
      // decoded again. Its bytes stay in place until the next compaction.
      begin_ += frame->size;
      if (begin_ == end_) begin_ = end_ = 0;
      if (auto acted = on_frame(buffered[0], frame->data); !acted)
        co_return std::unexpected(std::move(acted.error()));
      continue;
    }
    // The frame at the front is incomplete: make room for all of it (at most
    // one whole frame, whatever its length field says) and read more.
    const std::size_t need = frame_bytes_needed(buffered);
    if (begin_ > 0) {
      std::memmove(frames_.data(), frames_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // The front frame is incomplete, so need is more than what is buffered and the space after
    // end_ is not empty; a read of 0 bytes then means the end. With a 16-bit length, need is at
    // most 7 + 65535 = 65542.
    if (frames_.size() < need) frames_.resize(need);
    auto n = co_await inner_->read_some(base::MutableByteSpan(frames_).subspan(end_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      // A close between two frames is an ordinary end, even without a Fin.
      if (end_ > begin_) co_return std::unexpected(torn_frame_error());
      read_state_ = ReadState::Ended;
      break;
    }
    end_ += *n;
  }
  if (read_state_ == ReadState::Ended) co_return std::size_t{0};
  // A small buffer takes a part: 1000 pending bytes read with a 400-byte buffer come out as 400,
  // 400 and 200, and only then is the next frame decoded.
  const std::size_t n = std::min(buf.size(), pending_.size() - pending_at_);
  std::memcpy(buf.data(), pending_.data() + pending_at_, n);
  pending_at_ += n;
  if (pending_at_ == pending_.size()) {
    pending_.clear();
    pending_at_ = 0;
    read_state_ = ReadState::NeedFrame;
  }
  co_return n;
}

// A whole frame may already sit in frames_ while the inner stream has nothing more to deliver, so
// waiting there could hang. Ready does not promise payload, as the frame may be one that read_some
// skips.
asio::awaitable<base::IoResult<void>> AnyTlsStream::wait_readable() {
  if (read_state_ != ReadState::NeedFrame || buffered_frame_ready())
    co_return base::IoResult<void>{};
  co_return co_await inner_->wait_readable();
}

base::IoResult<void> AnyTlsStream::start_packet(base::ByteSpan data) {
  packet_.clear();
  if (auto ok = encode_anytls_frame(Command::Push, kStreamId, data, packet_); !ok) return ok;
  const std::uint32_t index = shared_->packets.load();
  const auto sizes =
      index < scheme_->stop ? packet_sizes(*scheme_, index) : std::vector<std::int32_t>{};
  if (!sizes.empty()) {
    // Padded: a waste frame grows the packet to the drawn size, or by its
    // header alone when the packet is 1 to 7 bytes short. A packet already
    // as large gets none, and a heartbeat response waits for an unpadded one.
    const std::int64_t wanted = sizes.front();
    const auto have = static_cast<std::int64_t>(packet_.size());
    if (wanted >= 0 && have < wanted) {
      // With 100 data bytes the packet has 107. For a drawn size of 200 the waste frame gets 200 -
      // 107 - 7 = 86 zeros; for 110 the result is clamped to 0 and the packet ends at 114.
      const auto zeros =
          std::clamp<std::int64_t>(wanted - have - kFrameHeaderSize, 0, kMaxFrameData);
      if (auto ok = encode_waste_frame(kStreamId, static_cast<std::size_t>(zeros), packet_); !ok)
        return ok;
    }
  } else if (shared_->heartbeat_owed.exchange(false)) {
    // The exchange reads and clears the flag in one step, so a request noted after it waits for a
    // later packet instead of being lost.
    if (auto ok = encode_anytls_frame(Command::HeartResponse, kStreamId, {}, packet_); !ok)
      return ok;
  }
  // Counts the caller's bytes only, since write_some must not report headers or padding.
  accepted_ = data.size();
  flushed_ = 0;
  write_state_ = WriteState::Flushing;
  return {};
}

// Accepts at most one frame of data per call, so a long buffer is taken in part. While an earlier
// packet is unfinished, data is not looked at: after a cancelled or failed call the caller must
// offer the same bytes again.
asio::awaitable<base::IoResult<std::size_t>> AnyTlsStream::write_some(base::ByteSpan data) {
  if (write_state_ == WriteState::Start) {
    if (data.empty()) co_return std::size_t{0};
    if (auto ok = start_packet(data.first(std::min(data.size(), kMaxFrameData))); !ok)
      co_return std::unexpected(std::move(ok.error()));
  }
  // A call cancelled in the middle of a packet leaves it here; the next call
  // finishes it and reports what that packet took.
  while (flushed_ < packet_.size()) {
    auto n = co_await inner_->write_some(base::ByteSpan(packet_).subspan(flushed_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(write_zero_error());
    flushed_ += *n;
  }
  // Counted only once the whole packet is out, so an interrupted packet keeps its number and the
  // padding drawn for it.
  shared_->packets.fetch_add(1);
  write_state_ = WriteState::Start;
  co_return accepted_;
}

asio::awaitable<base::IoResult<void>> AnyTlsStream::flush() {
  return inner_->flush();
}

// Sends no Fin frame; the inner stream's shutdown is passed through as it is.
asio::awaitable<base::IoResult<void>> AnyTlsStream::shutdown() {
  return inner_->shutdown();
}

base::IoResult<asio::ip::tcp::endpoint> AnyTlsStream::local_address() const {
  return inner_->local_address();
}

}  // namespace tarnix::core::anytls
