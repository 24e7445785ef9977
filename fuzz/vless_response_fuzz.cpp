// The VLESS response reader (VlessStream's reads) on what a server sends, in
// read sizes and caller buffer sizes the input picks. The outcome is checked
// against the header's plain reading: a version byte, an addons length m, m
// addon bytes, then the payload; an end before the two header bytes is
// "VLESS response truncated", an end inside the addons "VLESS addon
// truncated". No payload byte may be read below before the caller asks for
// payload, and reading must never write.
//
// Input: a count and that many read-size bytes, a count and that many
// caller-buffer-size bytes, then the stream.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/outbound/vless/vless_stream.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
namespace asio = boost::asio;

namespace {

struct Outcome {
  base::Bytes payload;
  std::optional<std::string> error;  // the text; the kind is checked on the way
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome expected_of(base::ByteSpan stream) {
  if (stream.size() < 2) return {{}, "VLESS response truncated"};
  const std::size_t header = 2 + std::size_t{stream[1]};
  if (stream.size() < header) return {{}, "VLESS addon truncated"};
  return {base::Bytes(stream.begin() + header, stream.end()), std::nullopt};
}

Outcome read_all(base::ByteSpan stream, fuzz::ReadSizes read_sizes, fuzz::ReadSizes buffer_sizes) {
  auto owned = std::make_unique<fuzz::MemoryStream>(stream, read_sizes);
  fuzz::MemoryStream& below = *owned;
  core::vless::VlessStream vless(std::move(owned), base::Bytes(26, 0),
                                 core::relay::SocketInfo{asio::ip::tcp::endpoint{}, false});
  Outcome out;
  fuzz::run_to_end([&]() -> asio::awaitable<void> {
    base::Bytes buf(2048);
    for (;;) {
      const std::size_t size = std::max<std::size_t>(1, buffer_sizes.next(buf.size()));
      const base::MutableByteSpan into(buf.data(), size);
      auto n = co_await vless.read_some(into);
      if (!n) {
        if (n.error().kind() != base::IoKind::UnexpectedEof) std::abort();
        out.error = n.error().display();
        co_return;
      }
      if (*n > size || !vless.response_done()) std::abort();
      out.payload.insert(out.payload.end(), buf.begin(), buf.begin() + *n);
      // Every byte taken from below is header or was handed to the caller:
      // nothing is read ahead.
      if (below.read_total() != 2 + std::size_t{stream[1]} + out.payload.size()) std::abort();
      if (*n == 0) co_return;
    }
  });
  if (!below.written().empty() || vless.request_sent()) std::abort();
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
  return 0;
}
