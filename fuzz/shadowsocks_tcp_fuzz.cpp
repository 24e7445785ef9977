// The Shadowsocks TCP reader (TcpDecoder) on what a server sends, fed in
// read sizes the input picks, its plaintext taken in sizes it picks too.
//
// Input: a mode byte (method in the low bits; bit 7 set: the target seals
// the units itself), a count and that many read-size bytes, a count and that
// many take-size bytes, then the stream:
//   raw     the bytes as the transport delivers them
//   sealed  units [u16 length][plaintext], each sealed in turn under the
//           session key of a fixed salt, so that the fuzzer reaches what lies
//           behind the tags (lengths, the 2022 header, chunk boundaries)
// The key and the clock are fixed. What the reader hands out, and how it
// ends, must not depend on the read sizes: each input is also read whole.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/outbound/shadowsocks/tcp_codec.hpp"
#include "core/outbound/shadowsocks_session.hpp"
#include "support/fuzz_input.hpp"
#include "support/shadowsocks_mode.hpp"

using namespace tarnix;
using core::ShadowsocksMethod;
using core::shadowsocks::TcpDecoder;

namespace {

constexpr std::int64_t kNow = 0x65000000;  // fixed "now" for the 2022 header's time check
constexpr std::size_t kMaxStream = 1 << 20;

// Salt, then each unit sealed with the next nonce of the server's direction.
base::Bytes seal_units(ShadowsocksMethod method, base::ByteSpan key, fuzz::FuzzInput& in) {
  const base::Bytes salt = base::Bytes(core::key_len(method), 0x5a);
  base::Bytes out(salt.begin(), salt.end());
  const auto subkey = core::derive_session_subkey(method, key, salt);
  auto aead = crypto::Aead::create(core::aead_algorithm_of(method), subkey.view());
  if (!aead) std::abort();
  core::shadowsocks::ChunkNonce nonce;
  while (!in.empty() && out.size() < kMaxStream) {
    const std::size_t len = in.u16();
    const auto plain = in.take(len);
    const std::size_t at = out.size();
    out.resize(at + plain.size() + crypto::kAeadTagSize);
    auto sealed = aead->seal(nonce.next(), {}, plain, base::MutableByteSpan(out).subspan(at));
    if (!sealed) std::abort();
  }
  return out;
}

// What one reading gave: the plaintext in order, the error that ended it
// (if any) and whether the end was clean.
struct Outcome {
  base::Bytes plaintext;
  std::optional<core::shadowsocks::TcpError> error;
  bool clean_end = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome read_all(ShadowsocksMethod method, base::ByteSpan key, base::ByteSpan stream,
                 fuzz::ReadSizes read_sizes, fuzz::ReadSizes take_sizes) {
  Outcome out;
  TcpDecoder decoder(method, key, [] { return kNow; });
  std::size_t pos = 0;
  for (;;) {
    if (const auto plain = decoder.plaintext(); !plain.empty()) {
      // A chunk's plaintext lies inside what was read.
      if (plain.size() > pos) std::abort();
      const std::size_t n = std::max<std::size_t>(1, take_sizes.next(plain.size()));
      out.plaintext.insert(out.plaintext.end(), plain.begin(), plain.begin() + n);
      decoder.consume(n);
      continue;
    }
    if (auto opened = decoder.open_buffered(); !opened) {
      // A failure sticks: every later call reports it again.
      if (decoder.open_buffered()) std::abort();
      out.error = opened.error();
      break;
    }
    if (!decoder.plaintext().empty()) continue;
    const auto space = decoder.input_space();
    if (space.empty()) std::abort();  // no plaintext pending, so there is room
    if (pos == stream.size()) {
      out.clean_end = decoder.clean_end();
      break;
    }
    const std::size_t n = read_sizes.next(std::min(space.size(), stream.size() - pos));
    std::memcpy(space.data(), stream.data() + pos, n);
    pos += n;
    if (auto committed = decoder.commit(n); !committed) {
      out.error = committed.error();
      break;
    }
  }
  if (out.plaintext.size() > stream.size()) std::abort();
  (void)decoder.request_salt();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.u8();
  const ShadowsocksMethod method = fuzz::method_of(mode);
  const fuzz::ReadSizes read_sizes(in.take(in.u8() % 16));
  const fuzz::ReadSizes take_sizes(in.take(in.u8() % 16));
  const base::Bytes key = base::Bytes(core::key_len(method), 0x42);

  base::Bytes stream;
  if (fuzz::seals_itself(mode)) {
    stream = seal_units(method, key, in);
  } else {
    const auto raw = in.rest();
    stream.assign(raw.begin(), raw.end());
  }

  const Outcome split = read_all(method, key, stream, read_sizes, take_sizes);
  const Outcome whole = read_all(method, key, stream, fuzz::ReadSizes({}), fuzz::ReadSizes({}));
  if (split != whole) std::abort();
  return 0;
}
