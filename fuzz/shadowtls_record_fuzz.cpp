// The ShadowTLS record decoding on what a server sends: the version 3
// handshake filter and the data-phase reader of both versions, fed in read
// sizes the input picks.
//
// Input: a mode byte, a count and that many read-size bytes, then the stream:
//   mode & 3 == 0   version 3 handshake filter over raw records
//   mode & 3 == 1   version 3 reader over raw bytes
//   mode & 3 == 2   version 3 reader over built records, so that the fuzzer
//                   reaches what lies behind the tags: units of
//                   [type][how][u16 length][payload], "how" choosing the tag
//                   (server_mac, handshake_mac, none) and the version bytes
//   mode & 3 == 3   version 2 reader (no cover session) over raw bytes
// The password and the server random are fixed. What a reader hands out, and
// how it ends, must not depend on the read sizes: each input is also read
// whole.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/outbound/shadowtls/record_codec.hpp"
#include "core/outbound/shadowtls/shadowtls_stream.hpp"
#include "core/outbound/shadowtls/v3_handshake.hpp"
#include "support/fuzz_input.hpp"
#include "support/memory_stream.hpp"

using namespace tarnix;
using namespace tarnix::core::shadowtls;

namespace {

constexpr std::size_t kMaxStream = 1 << 20;
const base::Bytes kPassword = {'f', 'u', 'z', 'z'};
const base::Bytes kServerRandom(32, 0x42);

TagState handshake_mac() {
  TagState mac(kPassword);
  mac.feed(kServerRandom);
  return mac;
}

// Records whose tags the reader accepts (or skips), as the input chooses.
base::Bytes build_records(fuzz::FuzzInput& in) {
  TagState server = v3_data_mac(kPassword, kServerRandom, 'S');
  TagState handshake = handshake_mac();
  base::Bytes out;
  while (!in.empty() && out.size() < kMaxStream) {
    const std::uint8_t type = in.u8();
    const std::uint8_t how = in.u8();
    const auto data = in.take(in.u16() % (kV3MaxData + 1));
    base::Bytes payload(kTagLen);
    payload.insert(payload.end(), data.begin(), data.end());
    Tag tag{};
    if ((how & 3) == 0) {
      server.feed(data);
      tag = server.tag();
      server.feed(tag);
    } else if ((how & 3) == 1) {
      handshake.feed(data);
      tag = handshake.tag();
    }
    std::copy(tag.begin(), tag.end(), payload.begin());
    const RecordHeader header{.type = type,
                              .version = {3, static_cast<std::uint8_t>(how & 4 ? 1 : 3)},
                              .length = static_cast<std::uint16_t>(payload.size())};
    const auto head = header.encode();
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

struct Outcome {
  base::Bytes data;
  std::optional<base::IoKind> error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome read_stream(bool v3, base::ByteSpan input, fuzz::ReadSizes sizes) {
  auto relay = std::make_unique<fuzz::MemoryStream>(input, sizes);
  auto stream = v3 ? ShadowTlsStream::v3(std::move(relay), handshake_mac(),
                                         v3_data_mac(kPassword, kServerRandom, 'C'),
                                         v3_data_mac(kPassword, kServerRandom, 'S'))
                   : ShadowTlsStream::v2(std::move(relay), nullptr, ShadowTlsStream::Prefix{});
  Outcome out;
  fuzz::run_to_end([&]() -> boost::asio::awaitable<void> {
    base::Bytes buf(3000);
    for (;;) {
      auto n = co_await stream.read_some(buf);
      if (!n) {
        out.error = n.error().kind();
        co_return;
      }
      if (*n == 0) co_return;
      if (*n > buf.size()) std::abort();
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + *n);
    }
  });
  // Nothing comes out that was not read in.
  if (out.data.size() > input.size()) std::abort();
  return out;
}

// The filter on every whole record; a record only ever loses its 4-byte tag,
// and then exactly when the filter says it was verified.
void run_filter(base::ByteSpan input, fuzz::ReadSizes sizes) {
  V3HandshakeState state(kPassword);
  RecordReader reader;
  std::size_t pos = 0;
  while (pos < input.size()) {
    while (!reader.complete() && pos < input.size()) {
      auto space = reader.space();
      const std::size_t n = std::min(sizes.next(input.size() - pos), space.size());
      std::copy_n(input.begin() + pos, n, space.begin());
      pos += n;
      reader.commit(n);
    }
    if (!reader.complete()) return;
    const std::size_t before = reader.body().size();
    filter_v3_handshake_record(state, reader.header(), reader.body());
    const std::size_t after = reader.body().size();
    if (after != reader.header().length) std::abort();
    if (after != before && (after + kTagLen != before || !state.verified)) std::abort();
    reader.next();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.u8();
  const fuzz::ReadSizes sizes(in.take(in.u8() % 16));
  switch (mode & 3) {
    case 0:
      run_filter(in.rest(), sizes);
      return 0;
    case 1:
    case 3: {
      const auto stream = in.rest();
      const bool v3 = (mode & 3) == 1;
      if (read_stream(v3, stream, sizes) != read_stream(v3, stream, fuzz::ReadSizes({})))
        std::abort();
      return 0;
    }
    default: {
      const base::Bytes stream = build_records(in);
      if (read_stream(true, stream, sizes) != read_stream(true, stream, fuzz::ReadSizes({})))
        std::abort();
      return 0;
    }
  }
}
