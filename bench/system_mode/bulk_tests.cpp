/*
 * Measures bulk throughput over several parallel connections. run_bulk holds one thread per stream
 * at a latch, releases them together, and lets each open its own connection and move the same
 * number of bytes. Each stream returns the moment its transfer was complete, and the latest of
 * these closes the measured span. The threads share only the latest time and the first error, both
 * under a mutex, and a single failed stream means no result line.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "client_tests.hpp"
#include "wire.hpp"

namespace tarnix::bench {
namespace {

using Clock = std::chrono::steady_clock;

// What every upload sends; its content does not matter to the origin.
const std::vector<unsigned char>& upload_data() {
  // Built once, on the first call; C++ makes that safe when several stream threads arrive
  // together, and afterwards they only read it.
  static const std::vector<unsigned char> data(kBulkChunk, 0x5a);
  return data;
}

std::expected<Clock::time_point, std::string> download_stream(const Route& route,
                                                              std::uint64_t bytes) {
  auto conn = Conn::open(route, false);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = conn->write_all(encode_header(kOpDownload, bytes)); !w) {
    return std::unexpected(w.error());
  }
  std::vector<unsigned char> buf(kBulkChunk);
  std::uint64_t got = 0;
  while (got < bytes) {
    // Never asks for more than is still due, so surplus bytes stay unread for the check after the
    // loop.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - got));
    auto n = conn->read_some(std::span(buf).first(want));
    if (!n) return std::unexpected(fmt::format("{} after {} of {} bytes", n.error(), got, bytes));
    if (*n == 0)
      return std::unexpected(fmt::format("stream ended after {} of {} bytes", got, bytes));
    got += *n;
  }
  // Taken before the check below, so waiting for the origin to close is not timed.
  auto end = Clock::now();
  // The origin's end of stream must follow the last byte: anything more means
  // the path duplicated or invented data.
  auto extra = conn->read_some(std::span(buf).first(1));
  if (!extra) return std::unexpected(extra.error());
  if (*extra != 0) return std::unexpected(fmt::format("received more than {} bytes", bytes));
  return end;
}

// The end time is the arrival of the origin's receipt, since a finished write only shows that the
// data was handed over locally, not that the origin has read it.
std::expected<Clock::time_point, std::string> upload_stream(const Route& route,
                                                            std::uint64_t bytes) {
  auto conn = Conn::open(route, false);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = conn->write_all(encode_header(kOpUpload, bytes)); !w) {
    return std::unexpected(w.error());
  }
  const auto& data = upload_data();
  std::uint64_t sent = 0;
  while (sent < bytes) {
    // The last write is cut to fit: for two and a half chunks the writes are one chunk, one chunk
    // and half a chunk.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), bytes - sent));
    if (auto w = conn->write_all(std::span(data).first(n)); !w) {
      return std::unexpected(fmt::format("{} after {} of {} bytes", w.error(), sent, bytes));
    }
    sent += n;
  }
  std::array<unsigned char, 1> done{};
  if (auto r = conn->read_exact(done); !r) {
    return std::unexpected("waiting for the origin's receipt: " + r.error());
  }
  if (done[0] != kUploadDone) {
    return std::unexpected(fmt::format("origin's receipt is {:02x}, want 'K'", done[0]));
  }
  return Clock::now();
}

}  // namespace

std::expected<void, std::string> run_bulk(const Route& route, char op, std::uint64_t bytes,
                                          unsigned streams) {
  std::latch start(1);
  std::mutex mutex;
  Clock::time_point last_byte{};
  std::string first_error;

  std::vector<std::thread> threads;
  threads.reserve(streams);
  for (unsigned i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      start.wait();
      // Any op other than kOpDownload uploads.
      auto end = op == kOpDownload ? download_stream(route, bytes) : upload_stream(route, bytes);
      std::lock_guard lock(mutex);
      if (!end) {
        if (first_error.empty()) first_error = end.error();
      } else {
        last_byte = std::max(last_byte, *end);
      }
    });
  }
  // Read before the latch opens, so no stream can start ahead of t0. Creating the threads is
  // mostly left out of the time, connecting is included.
  auto t0 = Clock::now();
  start.count_down();
  for (auto& t : threads)
    t.join();
  if (!first_error.empty()) return std::unexpected(first_error);

  double seconds = std::chrono::duration<double>(last_byte - t0).count();
  std::uint64_t total = bytes * streams;
  // Four streams of 1,000,000,000 bytes in 2 s give 4e9 * 8 / 2 / 1e9 = 16 Gbit/s. A span that is
  // not positive gives 0 instead of a division.
  double gbit = seconds > 0 ? static_cast<double>(total) * 8 / seconds / 1e9 : 0.0;
  print_result(
      fmt::format(R"({{"test":"{}","streams":{},"bytes":{},"seconds":{:.6f},"gbit_per_s":{:.3f}}})",
                  op == kOpDownload ? "down" : "up", streams, total, seconds, gbit));
  return {};
}

}  // namespace tarnix::bench
