/*
 * Serves the sink, source and echo jobs on two ports of one single-threaded loop, one job per
 * connection on the plain port and one per stream on the tarmux port. A MuxConnection splits its
 * work between a reader, which decodes frames and updates the streams, and a writer, which sends
 * whatever is due. They meet in three places: control_ holds encoded control frames, ready_ the
 * ids of streams that can send, and wake_ rouses the writer when either gains something. Since one
 * thread runs everything, this state needs no lock, but it can change at any co_await.
 */
#include "bench_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/notify.hpp"
#include "core/relay/tarmux/frame.hpp"
#include "stream_command.hpp"

namespace tarnix::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::tarmux::Frame;
using core::tarmux::FrameType;
namespace mux = core::tarmux;

// Completions yield the error code as a value, so a peer that goes away ends a coroutine by a
// plain return instead of an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kServerIoChunk = 65536;
// Largest data frame the server sends, and how much it writes per round.
constexpr std::size_t kMaxFrameBody = 65536;
constexpr std::size_t kWriteRound = 262144;
// A round may begin its last data frame just below kWriteRound, so the buffer must take one full
// body more; the 4096 bytes leave space for frame headers.
constexpr std::size_t kBufferRoom = kWriteRound + kMaxFrameBody + 4096;
// Window granted back once this much was consumed (half the window).
constexpr std::uint32_t kGrantStep = mux::kInitialStreamWindow / 2;

// Bytes the source sends: the same block over and over.
const base::Bytes& source_block() {
  // Built on the first call and shared by all connections afterwards, so sending costs no data
  // generation.
  static const base::Bytes block = [] {
    base::Bytes b(kMaxFrameBody);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return block;
}

// ---- plain TCP: one job per connection -------------------------------------

asio::awaitable<void> serve_plain(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::array<std::uint8_t, kSourceCommandSize> command{};
  // The first byte alone tells how long the command is, so it is read by itself before the rest.
  auto [ec1, n1] = co_await asio::async_read(socket, asio::buffer(command.data(), 1), kTuple);
  if (ec1) co_return;
  const std::size_t rest = command_size(command[0]) - 1;
  if (rest > 0) {
    auto [ec2, n2] =
        co_await asio::async_read(socket, asio::buffer(command.data() + 1, rest), kTuple);
    if (ec2) co_return;
  }
  base::Bytes buffer(kServerIoChunk);
  if (command[0] == kSource) {
    std::uint64_t left = source_length(command.data());
    const base::Bytes& block = source_block();
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      auto [ec, written] =
          co_await asio::async_write(socket, asio::buffer(block.data(), n), kTuple);
      if (ec) co_return;
      left -= n;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // After a source this only waits for the client's end; for a sink it discards the payload. An
  // echo is written back before the next read, so a client that stops reading also stops this side
  // from reading.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    if (command[0] == kEcho) {
      auto [wec, written] =
          co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// ---- tarmux: one job per stream ---------------------------------------------

class MuxConnection {
 public:
  MuxConnection(tcp::socket socket, std::size_t header_bytes)
      : socket_(std::move(socket)), header_bytes_(header_bytes) {
    // The writer swaps the two buffers, so both keep room for a whole round
    // (the frame encoder reserves exactly, which would reallocate per frame).
    control_.reserve(kBufferRoom);
  }

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Whichever of the two returns first cancels the other. When the client closes, the reader
    // returns and a writer waiting in wake_ does not linger.
    co_await (reader() || writer());
    socket_.close(ignored);
  }

 private:
  struct Stream {
    std::array<std::uint8_t, kSourceCommandSize> command{};
    std::size_t command_have = 0;
    bool started = false;  // the command is complete
    std::uint64_t source_left = 0;
    base::Bytes echo;
    std::size_t echo_at = 0;
    // Bytes the client still allows this stream to send: each data frame lowers it, each window
    // update raises it.
    std::uint32_t send_window = mux::kInitialStreamWindow;
    std::uint32_t consumed = 0;  // not granted back yet
    bool fin_in = false;
    bool fin_out = false;
    // True while the id is in ready_, which keeps a stream from being queued twice.
    bool queued = false;
  };

  // Ignores the window: a stream may have output and still be unable to send it.
  bool has_output(const Stream& s) const {
    if (!s.started) return false;
    if (s.command[0] == kSource) return s.source_left > 0;
    if (s.command[0] == kEcho) return s.echo_at < s.echo.size();
    return false;
  }

  // The stream's own end is due: its job has nothing more to send and, but
  // for the source, the client ended its side.
  bool end_due(const Stream& s) const {
    if (s.fin_out || has_output(s)) return false;
    if (s.started && s.command[0] == kSource) return true;
    return s.fin_in;
  }

  // Appends to control_ instead of writing to the socket, so the reader never waits for a write
  // and frames from the two sides cannot interleave.
  void control(const Frame& frame) {
    mux::encode_frame(frame, control_);
    wake_.notify_one();
  }

  void mark_ready(std::uint32_t id, Stream& s) {
    // A stream whose window is used up stays out of the queue; the next window update brings it
    // back through on_frame.
    if (s.queued || s.send_window == 0 || !has_output(s)) return;
    s.queued = true;
    ready_.push_back(id);
    wake_.notify_one();
  }

  void consume(std::uint32_t id, Stream& s, std::size_t n) {
    // Grants are saved up so that small frames don't each cause a window update. The whole sum is
    // granted, including what went past the step.
    s.consumed += static_cast<std::uint32_t>(n);
    if (s.consumed >= kGrantStep) {
      control(mux::window_update_frame(id, 0, s.consumed));
      s.consumed = 0;
    }
  }

  void finish(std::uint32_t id, Stream& s, base::Bytes& out) {
    // The end travels as a window update of 0 with the FIN flag. If the client ended first, the
    // stream is erased here and s dangles, so callers must return without touching it again.
    mux::encode_frame(mux::window_update_frame(id, mux::kFlagFin, 0), out);
    s.fin_out = true;
    if (s.fin_in) streams_.erase(id);
  }

  void on_data(std::uint32_t id, Stream& s, base::ByteSpan body) {
    // A command may be spread over several frames, so it is gathered byte by byte. Its bytes used
    // window like any others and are counted as consumed.
    while (!s.started && !body.empty()) {
      s.command[s.command_have++] = body[0];
      body = body.subspan(1);
      consume(id, s, 1);
      if (s.command_have == command_size(s.command[0])) {
        s.started = true;
        if (s.command[0] == kSource) s.source_left = source_length(s.command.data());
      }
    }
    if (body.empty()) return;
    if (s.started && s.command[0] == kEcho) {
      // Once all of it has been sent, the buffer starts over and keeps its memory. Echo bytes are
      // not consumed here but in produce, when they leave, so a client that doesn't read its
      // echoes soon gets no more window.
      if (s.echo_at == s.echo.size()) {
        s.echo.clear();
        s.echo_at = 0;
      }
      s.echo.insert(s.echo.end(), body.begin(), body.end());
    } else {
      consume(id, s, body.size());
    }
  }

  void on_frame(Frame frame) {
    const auto& h = frame.header;
    if (h.type == FrameType::Ping) {
      // The answer returns the ping's own value; acknowledgements from the client need no reply.
      if (h.flags & mux::kFlagSyn) control(mux::ping_frame(mux::kFlagAck, h.length));
      return;
    }
    const std::uint32_t id = h.stream_id;
    if (h.flags & mux::kFlagSyn) {
      // A repeated SYN leaves the existing stream as it is. The frame is then handled further, as
      // it may also carry data, a window or a FIN.
      streams_.try_emplace(id);
      control(mux::window_update_frame(id, mux::kFlagAck, 0));
    }
    auto it = streams_.find(id);
    // Frames for a stream already finished or reset find no entry and are dropped.
    if (it == streams_.end()) return;
    Stream& s = it->second;
    if (h.flags & mux::kFlagRst) {
      streams_.erase(it);
      return;
    }
    if (h.type == FrameType::WindowUpdate) {
      s.send_window += h.length;
    } else {
      on_data(id, s, frame.body);
    }
    // Noted after the body was taken in, so data in the same frame still counts. If echo bytes are
    // pending, end_due stays false and produce sends the FIN after the last of them.
    if (h.flags & mux::kFlagFin) s.fin_in = true;
    if (end_due(s)) {
      finish(id, s, control_);
      wake_.notify_one();
      return;
    }
    mark_ready(id, s);
  }

  asio::awaitable<void> reader() {
    // The opening header is skipped by length alone, without parsing it, so header_bytes must
    // match what the client sends; otherwise decoding starts in the wrong place.
    base::Bytes header(header_bytes_);
    auto [hec, hn] = co_await asio::async_read(socket_, asio::buffer(header), kTuple);
    if (hec) co_return;
    mux::ReadBuffer buffer(kWriteRound);
    mux::FrameDecoder decoder(mux::kInitialStreamWindow);
    for (;;) {
      auto decoded = decoder.decode(buffer);
      if (!decoded) {
        fmt::print(stderr, "tarmux: {}\n", decoded.error().display());
        co_return;
      }
      // All frames already in the buffer are handled before the socket is read again.
      if (*decoded) {
        if ((*decoded)->header.type == FrameType::GoAway) co_return;
        on_frame(std::move(**decoded));
        continue;
      }
      auto room = buffer.prepare(decoder.bytes_needed());
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      if (ec) co_return;
      buffer.commit(n);
    }
  }

  // One data frame of the stream at the front of the ready queue.
  void produce(base::Bytes& out) {
    // Each turn sends one frame and puts the stream at the back if it can send more, so streams
    // share the connection in rotation.
    const std::uint32_t id = ready_.front();
    ready_.pop_front();
    auto it = streams_.find(id);
    // A stream reset while it was queued leaves its id behind.
    if (it == streams_.end()) return;
    Stream& s = it->second;
    s.queued = false;
    // With a window of 100000 and 80000 source bytes left, the first frame takes 65536, leaving
    // 34464 and 14464. The second takes those 14464 and is followed by the FIN.
    std::size_t n = std::min<std::size_t>(s.send_window, kMaxFrameBody);
    const std::uint8_t* body = nullptr;
    if (s.command[0] == kSource) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.source_left));
      body = source_block().data();
      s.source_left -= n;
    } else {
      n = std::min(n, s.echo.size() - s.echo_at);
      body = s.echo.data() + s.echo_at;
      s.echo_at += n;
    }
    // The Frame has an empty body but carries length n; the payload is appended straight from its
    // source, which saves a copy into the frame.
    Frame header{{mux::kFrameVersion, FrameType::Data, 0, id, static_cast<std::uint32_t>(n)}, {}};
    mux::encode_frame(header, out);
    out.insert(out.end(), body, body + n);
    s.send_window -= static_cast<std::uint32_t>(n);
    if (s.command[0] == kEcho) consume(id, s, n);
    if (end_due(s)) {
      finish(id, s, out);
      return;
    }
    mark_ready(id, s);
  }

  asio::awaitable<void> writer() {
    base::Bytes out;
    out.reserve(kBufferRoom);
    for (;;) {
      out.clear();
      // The swap takes all pending control frames and hands control_ an empty buffer with its
      // memory kept. During the write below, the reader appends to control_ and never touches the
      // bytes being sent.
      out.swap(control_);
      while (out.size() < kWriteRound && !ready_.empty())
        produce(out);
      if (out.empty()) {
        // Nothing can run between the check and this wait, and the loop checks again after each
        // wake, so a needless wake does no harm.
        co_await wake_.notified();
        continue;
      }
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
      if (ec) co_return;
    }
  }

  tcp::socket socket_;
  const std::size_t header_bytes_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::deque<std::uint32_t> ready_;
  base::Bytes control_;  // encoded frames that go out before the next data
  base::Notify wake_;
};

asio::awaitable<void> serve_mux(tcp::socket socket, std::size_t header_bytes) {
  // Lives in this coroutine's frame because the reader and writer use its members until run()
  // returns.
  MuxConnection connection(std::move(socket), header_bytes);
  co_await connection.run();
}

asio::awaitable<void> accept_plain(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_plain(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> accept_mux(tcp::acceptor acceptor, std::size_t header_bytes) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_mux(std::move(socket), header_bytes),
                   asio::detached);
  }
}

}  // namespace

int run_server(const ServerOptions& options) {
  asio::io_context loop(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) {
    fmt::print(stderr, "bad address {}\n", options.address);
    return 1;
  }
  tcp::acceptor plain(loop), mux_acceptor(loop);
  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // printed.
  for (auto [acceptor, port] :
       {std::pair{&plain, options.tcp_port}, std::pair{&mux_acceptor, options.tarmux_port}}) {
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(address, port), ec);
    if (!ec) acceptor->listen(4096, ec);
    if (ec) {
      fmt::print(stderr, "listen on port {}: {}\n", port, ec.message());
      return 1;
    }
  }
  // Read back before the acceptors are moved away; for port 0 this gives the port the system
  // chose.
  const auto tcp_port = plain.local_endpoint().port();
  const auto mux_port = mux_acceptor.local_endpoint().port();
  asio::co_spawn(loop, accept_plain(std::move(plain)), asio::detached);
  asio::co_spawn(loop, accept_mux(std::move(mux_acceptor), options.header_bytes), asio::detached);
  // Both ports are listening by now, so a client that sees the file can connect even before the
  // loop runs.
  if (!options.ready_file.empty()) {
    std::ofstream(options.ready_file) << tcp_port << ' ' << mux_port << '\n';
  }
  loop.run();
  return 0;
}

}  // namespace tarnix::bench
