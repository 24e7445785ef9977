// The tarmux frame on the wire and its codec. Every byte of a tarmux
// connection after the chain header belongs to a frame: a 12-byte header,
// then, for data frames only, as many body bytes as the length field says.
//
//   offset 0  version   u8     always 98
//          1  type      u8     0 data, 1 window update, 2 ping, 3 go away
//          2  flags     u16 BE SYN 1, ACK 2, FIN 4, RST 8
//          4  stream id u32 BE 0 on the pings and go-aways this side sends
//          8  length    u32 BE data: body size; window update: window
//                              increment; ping: opaque value; go away: code
//
// The decoder keeps a data header whose body has not fully arrived and bounds
// every body by the session's largest receive window before buffering it, so
// a peer cannot make the session allocate more than one window per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::tarmux {

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::uint8_t kFrameVersion = 98;
// Every stream's receive and send window at its start, and the least
// max_stream_window_size a session accepts (256 KiB).
inline constexpr std::uint32_t kInitialStreamWindow = 262144;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr std::uint16_t kFlagSyn = 0x0001;
inline constexpr std::uint16_t kFlagAck = 0x0002;
inline constexpr std::uint16_t kFlagFin = 0x0004;
inline constexpr std::uint16_t kFlagRst = 0x0008;

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1 };

struct FrameHeader {
  std::uint8_t version = kFrameVersion;
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// A header and, for data frames, the body (empty for a zero-length one).
struct Frame {
  FrameHeader header;
  base::Bytes body;
  friend bool operator==(const Frame&, const Frame&) = default;
};

Frame data_frame(std::uint32_t stream_id, std::uint16_t flags, base::Bytes body);
Frame window_update_frame(std::uint32_t stream_id, std::uint16_t flags, std::uint32_t delta);
Frame ping_frame(std::uint16_t flags, std::uint32_t value);
Frame go_away_frame(GoAwayCode code);

// Appends the header and the body, if any. The length written is the
// header's own (a data frame's producer sets it to the body size).
void encode_frame(const Frame& frame, base::Bytes& out);

// Bytes read from the connection and not decoded yet. Consumed bytes leave
// the front; the buffer is compacted before it grows, and grows only when it
// is full.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity = 8192) : bytes_(capacity) {}

  base::ByteSpan data() const { return {bytes_.data() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return bytes_.size(); }

  void consume(std::size_t n);
  // Free room after the buffered bytes to read into. `need` is how many bytes
  // the buffer must hold for the decoder to make progress; a full buffer
  // grows towards it (doubling, never beyond it), so a buffer never grows past
  // the largest frame the decoder accepts.
  base::MutableByteSpan prepare(std::size_t need);
  // Marks n bytes of the room from prepare() as filled.
  void commit(std::size_t n) { end_ += n; }
  // Copies bytes in (tests and the fuzz target; the session reads in place).
  void append(base::ByteSpan bytes);

 private:
  base::Bytes bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Data bodies handed back once their stream has read them, for the decoder to
// fill again. Taking a fresh 64 KiB block for every frame and freeing it once
// read makes the allocator give the memory back to the system and take it
// again every few frames, which costs a download most of its time; with
// these a running download allocates nothing. Shared by a session's decoder
// and its streams; keeps a few.
class BodyRecycler {
 public:
  static constexpr std::size_t kKept = 8;

  // An empty body, with the room of one handed back if there is one.
  base::Bytes take();
  // Keeps `body`'s room (its bytes are dropped) while fewer than kKept wait.
  void give(base::Bytes body);

 private:
  std::mutex mutex_;
  std::vector<base::Bytes> spare_;
};

// The frame decoder of one session.
class FrameDecoder {
 public:
  // `body_limit`: the largest data body accepted (the session's
  // max_stream_window_size). Data bodies are filled into buffers from
  // `recycler` when there is one.
  explicit FrameDecoder(std::uint32_t body_limit, std::shared_ptr<BodyRecycler> recycler = nullptr)
      : body_limit_(body_limit), recycler_(std::move(recycler)) {}

  // A frame (its bytes removed from the buffer), nothing when more bytes are
  // needed (a data header may have been taken and kept), or an error of kind
  // InvalidData: "yamux.version=N", "yamux.type=N", "yamux.length=N". The 12
  // header bytes of a rejected frame are consumed; nothing resynchronises.
  base::IoResult<std::optional<Frame>> decode(ReadBuffer& buffer);

  // How many bytes the buffer must hold for the next decode to make progress.
  std::size_t bytes_needed() const;

  std::uint32_t body_limit() const { return body_limit_; }

 private:
  std::uint32_t body_limit_;
  std::shared_ptr<BodyRecycler> recycler_;
  std::optional<FrameHeader> pending_;
};

}  // namespace tarnix::core::tarmux
