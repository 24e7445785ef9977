// The AnyTLS frame reader (AnyTlsStream's reads) on what a server sends, in
// read sizes and caller buffer sizes the input picks, checked against the
// frames' plain reading: data frames are the payload, a close-stream frame
// ends it, an alert fails the read with "failed to read data from inner
// stream", an end inside a frame is "anytls stream closed in the middle of a
// frame". Padding-scheme update frames go through the scheme parser (and
// replace the process-wide scheme when they parse); the parsed scheme's size
// lists are drawn for its first packets. Reading must never write.
//
// Input: a count and that many read-size bytes, a count and that many
// caller-buffer-size bytes, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/outbound/anytls/anytls_stream.hpp"
#include "core/outbound/anytls/padding_scheme.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
namespace asio = boost::asio;
using core::anytls::AnyTlsPaddingScheme;

namespace {

struct Outcome {
  base::Bytes payload;
  std::optional<std::string> error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Draws every packet's sizes a connection with this scheme would draw, and
// checks they keep to the scheme's own bounds.
void draw_sizes(base::ByteSpan text) {
  const auto scheme = core::anytls::parse_padding_scheme(text);
  if (!scheme) {
    if (scheme.error() != "missing 'stop' in padding scheme" &&
        scheme.error() != "invalid 'stop' value")
      std::abort();
    return;
  }
  for (std::uint32_t i = 0; i < 12; ++i) {
    const auto entry = scheme->entries.find(std::to_string(i));
    const auto sizes = core::anytls::packet_sizes(*scheme, i);
    // At most one size per comma-separated item, none without an entry.
    const std::size_t items = entry == scheme->entries.end()
                                  ? 0
                                  : 1 + static_cast<std::size_t>(std::count(
                                            entry->second.begin(), entry->second.end(), ','));
    if (sizes.size() > items) std::abort();
  }
}

Outcome expected_of(base::ByteSpan stream) {
  Outcome out;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t left = stream.size() - at;
    if (left < 7 || left < 7 + (std::size_t{stream[at + 5]} << 8 | stream[at + 6])) {
      out.error = "anytls stream closed in the middle of a frame";
      return out;
    }
    const std::size_t len = std::size_t{stream[at + 5]} << 8 | stream[at + 6];
    const auto data = stream.subspan(at + 7, len);
    const std::uint8_t command = stream[at];
    at += 7 + len;
    if (command == 3) return out;
    if (command == 2) out.payload.insert(out.payload.end(), data.begin(), data.end());
    if (command == 5) {
      out.error = "failed to read data from inner stream";
      return out;
    }
    if (command == 6) draw_sizes(data);
  }
  return out;
}

Outcome read_all(base::ByteSpan stream, fuzz::ReadSizes read_sizes, fuzz::ReadSizes buffer_sizes) {
  auto owned = std::make_unique<fuzz::MemoryStream>(stream, read_sizes);
  fuzz::MemoryStream& below = *owned;
  auto scheme = core::anytls::current_padding_scheme();
  if (!scheme) std::abort();
  core::anytls::AnyTlsStream anytls(std::move(owned), std::move(*scheme));
  Outcome out;
  fuzz::run_to_end([&]() -> asio::awaitable<void> {
    base::Bytes buf(2048);
    for (;;) {
      const std::size_t size = std::max<std::size_t>(1, buffer_sizes.next(buf.size()));
      const base::MutableByteSpan into(buf.data(), size);
      auto n = co_await anytls.read_some(into);
      if (!n) {
        const auto kind = n.error().kind();
        if (kind != base::IoKind::UnexpectedEof && kind != base::IoKind::Interrupted) std::abort();
        out.error = n.error().display();
        co_return;
      }
      if (*n > size) std::abort();
      out.payload.insert(out.payload.end(), buf.begin(), buf.begin() + *n);
      if (*n == 0) co_return;
    }
  });
  if (!below.written().empty()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const fuzz::ReadSizes read_sizes(in.take(in.u8() % 16));
  const fuzz::ReadSizes buffer_sizes(in.take(in.u8() % 16));
  const auto stream = in.rest();

  const Outcome expected = expected_of(stream);
  if (read_all(stream, read_sizes, buffer_sizes) != expected) std::abort();
  if (read_all(stream, fuzz::ReadSizes({}), fuzz::ReadSizes({})) != expected) std::abort();
  // The whole input as a scheme text too.
  draw_sizes(stream);
  return 0;
}
