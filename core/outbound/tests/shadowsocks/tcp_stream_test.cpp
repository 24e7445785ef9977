// The Shadowsocks TCP stream against a scripted transport. The server's side
// is sealed here straight from the AEAD and the session subkeys, not with the
// stream's own encoder.
#include "core/outbound/shadowsocks/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/shadowsocks_session.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::shadowsocks {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using base::ByteSpan;
using test::ScriptedStream;
namespace script = test::script;

// The clock handed to the streams is fixed at this value, so request headers can be compared byte
// for byte and the timestamp limits hit exactly.
constexpr std::int64_t kNow = 1'700'000'000;

// Values step by 7 modulo 256, so they repeat only after 256 bytes and a shifted or lost byte
// shows. Two different seeds differ at every position: seed 1 gives 1, 8, 15 and seed 2 gives 2,
// 9, 16.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Copies the slices into a new buffer. Temporaries in the braced list last until the call is over,
// and a caller may assign the result to one of its own inputs.
Bytes cat(std::initializer_list<ByteSpan> slices) {
  Bytes out;
  for (auto p : slices)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes the low width bytes of v, highest first: be(0x4000, 2) is 40 00. Higher bytes are dropped
// without notice, so the caller picks a width that fits.
Bytes be(std::uint64_t v, int width) {
  Bytes out;
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// One direction of a connection, sealed chunk by chunk.
class Sealer {
 public:
  // The subkey comes from the key and the salt together. The client's salt therefore gives the
  // sealer for requests and the server's salt the one for responses.
  Sealer(ShadowsocksMethod method, ByteSpan key, ByteSpan salt)
      : aead_(std::move(*crypto::Aead::create(aead_algorithm_of(method),
                                              derive_session_subkey(method, key, salt).view()))) {}
  // Each call uses up one nonce, so calls must be made in wire order. The nonce is the counter,
  // low byte first, in the first 8 of 12 bytes, with the rest zero. The result is 16 bytes longer
  // than the input because the tag follows the ciphertext.
  Bytes seal(ByteSpan plain) {
    Bytes nonce(12);
    for (int i = 0; i < 8; ++i)
      nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    Bytes out(plain.size() + 16);
    EXPECT_TRUE(aead_.seal(nonce, {}, plain, out).has_value());
    return out;
  }
  // seal(length) then seal(payload).
  Bytes chunk(ByteSpan payload) {
    // The length is a unit of its own with its own tag: 2 + 16 = 18 bytes. A chunk with the
    // payload "hi" takes 18 + 18 = 36 bytes.
    const Bytes length = be(payload.size(), 2);
    // The elements of a braced list are evaluated from left to right, so the length gets the lower
    // nonce. As plain function arguments the two calls would have no fixed order.
    return cat({seal(length), seal(payload)});
  }

 private:
  crypto::Aead aead_;
  // Counts sealed units, not chunks: an ordinary chunk moves it by two. It never goes back, so a
  // second sealer with the same key and salt starts the sequence again.
  std::uint64_t counter_ = 0;
};

// The fixed inputs of one connection. Keys and salts both have the method's key length, and the
// three seeds differ, so that mixing up the key, the client's salt and the server's salt changes
// the bytes.
struct Fixture {
  ShadowsocksMethod method;
  Bytes key;
  Bytes salt;  // the client's
  Bytes server_salt;

  explicit Fixture(ShadowsocksMethod m)
      : method(m),
        key(pattern(key_len(m), 1)),
        salt(pattern(key_len(m), 50)),
        server_salt(pattern(key_len(m), 99)) {}

  ShadowsocksParams params() const {
    return ShadowsocksParams{
        .method = method, .key = crypto::SecretBytes(ByteSpan(key)), .identity_keys = {}};
  }

  // The server's first bytes: salt, 2022 header, and the first data chunk.
  Bytes response(ByteSpan first, std::int64_t time = kNow, std::uint8_t type = 1,
                 std::optional<Bytes> echo = std::nullopt) const {
    // A sealer made here is gone after the call, so nothing can follow this response. A test that
    // sends more chunks keeps its own sealer and calls response_with.
    Sealer s(method, key, server_salt);
    return response_with(s, first, time, type, echo);
  }
  // Leaves s at the nonce after the first payload, ready for the next chunk. It expects a sealer
  // that has not sealed anything yet.
  Bytes response_with(Sealer& s, ByteSpan first, std::int64_t time = kNow, std::uint8_t type = 1,
                      std::optional<Bytes> echo = std::nullopt) const {
    // The AEAD methods have no response header, so time, type and echo have no effect for them.
    if (!is_2022(method)) return cat({server_salt, s.chunk(first)});
    // The header holds the type, the time, the client's salt and the length of the first payload:
    // 1 + 8 + 16 + 2 = 27 bytes with a 16-byte salt and 43 with a 32-byte one.
    const Bytes header = cat({Bytes{type}, be(static_cast<std::uint64_t>(time), 8),
                              echo.value_or(salt), be(first.size(), 2)});
    // The header already gives the first payload's length, so that payload follows without a
    // length unit. Even an empty one is sealed and takes 16 bytes for its tag.
    return cat({server_salt, s.seal(header), s.seal(first)});
  }
};

// At most one of error and ended is set by read_all. The data collected before an error is kept,
// so tests can check what was handed out up to that point.
struct Outcome {
  Bytes data;
  std::size_t reads = 0;  // reads that handed out data
  std::optional<base::IoError> error;
  bool ended = false;
  bool script_finished = false;
  std::string unplayed;
};

// Reads with a buffer of `read_size` until the end or an error.
Outcome read_all(const Fixture& f, std::vector<script::Step> steps, std::size_t read_size,
                 std::int64_t now = kNow) {
  ScriptedStream transport(std::move(steps));
  // Taken before the transport moves into the stream, and used after the run, when the coroutine's
  // stream no longer exists.
  auto progress = transport.script();
  Outcome outcome;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    // The salt given here is the one a 2022 response has to echo. Nothing is written in this run,
    // so the target address is never sent.
    ShadowsocksStream stream(std::make_unique<ScriptedStream>(std::move(transport)), f.params(),
                             Address::ip(asio::ip::make_address("127.0.0.1"), 80),
                             {.unix_time = [now] { return now; }, .salt = f.salt});
    Bytes buf(read_size);
    for (;;) {
      const base::MutableByteSpan into(buf);
      auto n = co_await stream.read_some(into);
      if (!n) {
        outcome.error = n.error();
        break;
      }
      if (*n == 0) {
        outcome.ended = true;
        break;
      }
      // Only the first n bytes are from this read; the rest of buf may still hold bytes of an
      // earlier one.
      outcome.data.insert(outcome.data.end(), buf.begin(), buf.begin() + *n);
      ++outcome.reads;
    }
  });
  // Tells whether the stream took every scripted step. An early end or error leaves steps
  // unplayed.
  outcome.script_finished = progress->finished();
  outcome.unplayed = progress->unplayed();
  return outcome;
}

// Cuts bytes into script reads of `split` bytes.
std::vector<script::Step> reads(ByteSpan bytes, std::size_t split) {
  // The last piece may be shorter: 10 bytes with a split of 4 become reads of 4, 4 and 2. No bytes
  // give no steps, and split must not be 0, or the loop would not advance.
  std::vector<script::Step> steps;
  for (std::size_t at = 0; at < bytes.size(); at += split) {
    const auto slice = bytes.subspan(at, std::min(split, bytes.size() - at));
    steps.push_back(script::Read{Bytes(slice.begin(), slice.end())});
  }
  return steps;
}

constexpr ShadowsocksMethod kAllMethods[] = {
    ShadowsocksMethod::Aes128Gcm,
    ShadowsocksMethod::Aes256Gcm,
    ShadowsocksMethod::Blake3Aes128Gcm,
    ShadowsocksMethod::Blake3Aes256Gcm,
    ShadowsocksMethod::Blake3Chacha20Poly1305,
};

// Chunks arrive split at every size from one byte to several chunks at once
// and are handed out through buffers smaller and larger than a chunk.
TEST(ShadowsocksTcpRead, ChunkBoundariesAcrossReads) {
  for (const auto method : kAllMethods) {
    const Fixture f(method);
    // One sealer serves the whole response, since the chunks after the first have to continue its
    // nonces.
    Sealer s(method, f.key, f.server_salt);
    // 0x3FFF is the largest payload an AEAD chunk may carry, and 1 byte is the smallest that
    // carries data.
    const Bytes a = pattern(100, 3), b = pattern(0x3FFF, 4), c = pattern(1, 5);
    const Bytes wire = cat({f.response_with(s, a), s.chunk(b), s.chunk(c)});
    const Bytes expected = cat({a, b, c});
    // Single bytes put a read edge inside the salt, every length and every tag; the full wire size
    // delivers everything in one read.
    for (const std::size_t split :
         {std::size_t{1}, std::size_t{17}, std::size_t{4096}, wire.size()}) {
      // The largest buffer holds the whole plaintext of 100 + 16383 + 1 = 16484 bytes; the smaller
      // ones force a chunk to be handed out in parts.
      for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{0x10000}}) {
        SCOPED_TRACE(fmt::format("{} split {} read {}", canonical_name(method), split, read_size));
        // Built anew for each run, because read_all takes the steps over and plays them out.
        auto steps = reads(wire, split);
        steps.push_back(script::Eof{});
        const Outcome out = read_all(f, std::move(steps), read_size);
        EXPECT_FALSE(out.error.has_value()) << out.error->debug();
        EXPECT_TRUE(out.ended);
        EXPECT_TRUE(out.data == expected);
        // The end has to come from the scripted Eof, after all the wire bytes, and not from a
        // stream that stopped early.
        EXPECT_TRUE(out.script_finished) << out.unplayed;
      }
    }
  }
}

// One server response and what the reader must make of it. The bytes come from a function because
// they depend on the key and salts of the fixture, which is made only when the case runs.
struct ReadCase {
  std::string name;
  ShadowsocksMethod method;
  // Builds the server's bytes for the fixture.
  std::function<std::vector<script::Step>(const Fixture&)> wire;
  Bytes data;                        // handed out before the end or error
  std::optional<base::IoKind> kind;  // none: a clean end
  std::string text;
};

// Changes one bit in a copy. At the end of a sealed response that breaks the last tag; on a salt
// it gives one of the right length that does not match. The input must not be empty.
Bytes flip_last(Bytes b) {
  b.back() ^= 1;
  return b;
}

// Puts all bytes into a single read, followed by the end of the transport unless eof is false.
std::vector<script::Step> whole(Bytes wire, bool eof = true) {
  std::vector<script::Step> steps{script::Read{std::move(wire)}};
  if (eof) steps.push_back(script::Eof{});
  return steps;
}

// Small chunks that arrived together come out of one read as far as the
// buffer holds them, so a relay writes them on with one write.
TEST(ShadowsocksTcpRead, ChunksReadTogetherAreHandedOutTogether) {
  for (const auto method : kAllMethods) {
    SCOPED_TRACE(canonical_name(method));
    const Fixture f(method);
    Sealer s(method, f.key, f.server_salt);
    Bytes wire = f.response_with(s, pattern(2048, 1));
    Bytes expected = pattern(2048, 1);
    // Six chunks of 2048 bytes come to 12288, which fits into the read buffer of 0x4000 = 16384
    // bytes, so buffer space is no reason for a second read.
    for (std::uint8_t i = 2; i <= 6; ++i) {
      wire = cat({wire, s.chunk(pattern(2048, i))});
      expected = cat({expected, pattern(2048, i)});
    }
    const Outcome out = read_all(f, whole(wire), 0x4000);
    EXPECT_FALSE(out.error.has_value()) << out.error->debug();
    EXPECT_TRUE(out.data == expected);
    // Matching data alone would also pass with one read per chunk; this count is what checks that
    // they are joined.
    EXPECT_EQ(out.reads, 1u);
  }
}

// The decoder holds its buffer only while bytes it read are not all handed
// out, so an idle connection holds none.
TEST(ShadowsocksTcpRead, DecoderHoldsItsBufferOnlyWhileBytesArePending) {
  for (const auto method : kAllMethods) {
    SCOPED_TRACE(canonical_name(method));
    const Fixture f(method);
    Sealer s(method, f.key, f.server_salt);
    const Bytes wire = cat({f.response_with(s, pattern(100, 1)), s.chunk(pattern(50, 2))});
    // Drives the decoder without a stream, so that its state can be looked at between two arrivals
    // of bytes.
    TcpDecoder decoder(method, f.key, [] { return kNow; });
    EXPECT_TRUE(decoder.drained());
    // Stands in for a transport read: the bytes go into the decoder's own space, and commit then
    // says how many arrived. Commit also opens what is complete, which is why plaintext can be
    // read right after a feed.
    auto feed = [&](ByteSpan bytes) {
      const base::MutableByteSpan space = decoder.input_space();
      ASSERT_GE(space.size(), bytes.size());
      std::copy(bytes.begin(), bytes.end(), space.begin());
      ASSERT_TRUE(decoder.commit(bytes.size()).has_value());
    };
    feed(ByteSpan(wire).first(wire.size() - 1));  // the second chunk lacks a byte
    EXPECT_EQ(decoder.plaintext().size(), 100u);
    // Takes the whole first chunk, leaving only the sealed bytes of the second.
    decoder.consume(100);
    // An incomplete chunk is not an error here; the decoder waits for the rest. It also may not
    // count as drained, because dropping its buffer now would lose the bytes that have arrived.
    ASSERT_TRUE(decoder.open_buffered().has_value());
    EXPECT_FALSE(decoder.drained());
    feed(ByteSpan(wire).last(1));
    // This is a view and not a copy, so it is compared before consume gives the bytes up.
    const ByteSpan second = decoder.plaintext();
    EXPECT_EQ(Bytes(second.begin(), second.end()), pattern(50, 2));
    decoder.consume(50);
    EXPECT_TRUE(decoder.drained());
    // After the last byte of a chunk the transport may end without an error; in the middle of one
    // the same end would be an early eof.
    EXPECT_TRUE(decoder.clean_end());
  }
}

TEST(ShadowsocksTcpRead, FailuresAndEnds) {
  using M = ShadowsocksMethod;
  // The cases capture this by reference. That holds because they are called in the loop below, in
  // the same scope.
  const Bytes hi = test::text_bytes("hi");
  const auto eof = base::IoKind::UnexpectedEof;
  const auto other = base::IoKind::Other;
  // With no bytes at all, the AEAD methods report an early eof while the 2022 methods see a clean
  // end. A server time 30 seconds off in either direction is still accepted, and 31 seconds is
  // refused. Data is expected only from chunks that were opened in full before the failure.
  const std::vector<ReadCase> cases = {
      {"aead: nothing at all",
       M::Aes128Gcm,
       [](const Fixture&) { return std::vector<script::Step>{script::Eof{}}; },
       {},
       eof,
       "early eof"},
      {"aead: salt cut short",
       M::Aes256Gcm,
       [](const Fixture& f) {
         // 5 of the 32 salt bytes, so not even the session subkey can be derived.
         return whole(Bytes(f.server_salt.begin(), f.server_salt.begin() + 5));
       },
       {},
       eof,
       "early eof"},
      {"aead: length chunk cut short",
       M::Aes128Gcm,
       [&](const Fixture& f) {
         // For this method the response to "hi" is 16 bytes of salt, 18 of sealed length and 18 of
         // sealed data, 52 in all. The cut at 26 falls inside the length.
         const Bytes r = f.response(hi);
         return whole(Bytes(r.begin(), r.begin() + 16 + 10));
       },
       {},
       eof,
       "early eof"},
      {"aead: data chunk cut short",
       M::Aes128Gcm,
       [&](const Fixture& f) {
         // Only the last tag byte is missing, yet "hi" must not be handed out, because the chunk
         // cannot be verified without it.
         const Bytes r = f.response(hi);
         return whole(Bytes(r.begin(), r.end() - 1));
       },
       {},
       eof,
       "early eof"},
      {"aead: data chunk length only",
       M::Aes128Gcm,
       [&](const Fixture& f) {
         // Ends at byte 34, exactly after the sealed length. That is an edge between units but not
         // between chunks: the announced data is still owed.
         const Bytes r = f.response(hi);
         return whole(Bytes(r.begin(), r.begin() + 16 + 18));
       },
       {},
       eof,
       "early eof"},
      {"aead: bad data tag",
       M::Aes256Gcm,
       [&](const Fixture& f) { return whole(flip_last(f.response(hi))); },
       {},
       other,
       "decrypt data failed"},
      {"aead: bad length tag",
       M::Aes128Gcm,
       [&](const Fixture& f) {
         Bytes r = f.response(hi);
         // The sealed length covers bytes 16 to 33, so this changes the last byte of its tag.
         r[16 + 17] ^= 1;
         return whole(r);
       },
       {},
       other,
       "decrypt length failed"},
      {"aead: length 0x4000",
       M::Aes128Gcm,
       [](const Fixture& f) {
         Sealer s(f.method, f.key, f.server_salt);
         // The length is sealed correctly, so it decrypts, and the refusal comes from its value:
         // 0x4000 is one above 0x3FFF and sets one of the two top bits.
         return whole(cat({f.server_salt, s.seal(be(0x4000, 2))}));
       },
       {},
       other,
       "buffer size too large (0x4000), AEAD encryption protocol requires buffer to be smaller "
       "than 0x3FFF, the higher two bits must be set to zero"},
      {"aead: a transport error passes through",
       M::Aes128Gcm,
       [](const Fixture& f) {
         // The salt arrives whole and then the transport fails. Its own error must reach the
         // caller instead of turning into an early eof.
         return std::vector<script::Step>{
             script::Read{f.server_salt},
             script::ReadError{base::IoError(base::IoKind::ConnectionReset)}};
       },
       {},
       base::IoKind::ConnectionReset,
       "connection reset"},
      {"aead: no salt echo check", M::Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(hi)); }, hi, std::nullopt, ""},
      {"2022: nothing at all is a clean end",
       M::Blake3Aes128Gcm,
       [](const Fixture&) { return std::vector<script::Step>{script::Eof{}}; },
       {},
       std::nullopt,
       ""},
      {"2022: header cut short",
       M::Blake3Aes256Gcm,
       [&](const Fixture& f) {
         const Bytes r = f.response(hi);
         // After the 32 salt bytes only 8 of the header's 43 + 16 = 59 sealed bytes are left.
         return whole(Bytes(r.begin(), r.begin() + 40));
       },
       {},
       eof,
       "early eof"},
      {"2022: data chunk cut short",
       M::Blake3Aes128Gcm,
       [&](const Fixture& f) {
         const Bytes r = f.response(pattern(300, 1));
         // The sealed chunk is 300 + 16 = 316 bytes, of which 166 remain. Although many payload
         // bytes have arrived, none may be handed out unverified.
         return whole(Bytes(r.begin(), r.end() - 150));
       },
       {},
       eof,
       "early eof"},
      {"2022: bad header tag",
       M::Blake3Chacha20Poly1305,
       [&](const Fixture& f) {
         Bytes r = f.response(hi);
         // The last byte of the header's tag. The salt takes 32 bytes and the sealed header 11 +
         // 32 + 16 = 59, so it ends at 91, and the index is 64 + 27 - 1 = 90.
         r[2 * 32 + 27 - 1] ^= 1;
         return whole(r);
       },
       {},
       other,
       "decrypt header chunk failed"},
      {"2022: bad data tag",
       M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(flip_last(f.response(hi))); },
       {},
       other,
       "decrypt data failed"},
      {"2022: bad length tag after data", M::Blake3Aes256Gcm,
       [&](const Fixture& f) {
         Sealer s(f.method, f.key, f.server_salt);
         Bytes r = f.response_with(s, hi);
         Bytes next = s.chunk(hi);
         // Byte 17 is the last of the 18-byte sealed length. The first chunk is intact, so "hi"
         // must still come out before the error.
         next[17] ^= 1;
         return whole(cat({r, next}));
       },
       hi, other, "decrypt length failed"},
      {"2022: server type 0",
       M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(hi, kNow, 0)); },
       {},
       other,
       "invalid stream type, expecting 0x1, but found 0x0"},
      {"2022: 30 s in the past", M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(hi, kNow - 30)); }, hi, std::nullopt, ""},
      {"2022: 30 s ahead", M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(hi, kNow + 30)); }, hi, std::nullopt, ""},
      {"2022: 31 s in the past",
       M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(hi, kNow - 31)); },
       {},
       other,
       "invalid timestamp 1699999969 - now 1700000000 = -31"},
      {"2022: 31 s ahead",
       M::Blake3Aes256Gcm,
       [&](const Fixture& f) { return whole(f.response(hi, kNow + 31)); },
       {},
       other,
       "invalid timestamp 1700000031 - now 1700000000 = 31"},
      {"2022: another salt echoed",
       M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(hi, kNow, 1, flip_last(f.salt))); },
       {},
       other,
       "received TCP response header with unmatched salt"},
      {"2022: empty first chunk, data after", M::Blake3Aes128Gcm,
       [&](const Fixture& f) {
         Sealer s(f.method, f.key, f.server_salt);
         // The empty first payload must not surface as a read of 0 bytes, because callers take
         // that as the end. The stream has to read on until it has "hi".
         Bytes r = f.response_with(s, {});
         return whole(cat({r, s.chunk(hi)}));
       },
       hi, std::nullopt, ""},
      {"2022: lengths above 0x3FFF", M::Blake3Aes128Gcm,
       [&](const Fixture& f) { return whole(f.response(pattern(0xFFFF, 9))); }, pattern(0xFFFF, 9),
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f(c.method);
    const Outcome out = read_all(f, c.wire(f), 4096);
    // Compared as a bool with only the size printed, since one case carries 65535 bytes.
    EXPECT_TRUE(out.data == c.data) << out.data.size();
    if (c.kind) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->kind(), *c.kind);
      // The whole text can be compared, timestamps included, because the clock is fixed.
      EXPECT_EQ(out.error->display(), c.text);
    } else {
      EXPECT_FALSE(out.error.has_value()) << out.error->debug();
      EXPECT_TRUE(out.ended);
    }
  }
}

TEST(ShadowsocksTcpError, Texts) {
  // The values show the formats: hex is in lower case, as in 0xffff and 0xab, and the timestamp
  // difference is the received time minus now, 5 - 10 = -5.
  const struct {
    TcpError error;
    const char* text;
  } cases[] = {
      {TcpError::decrypt_data(), "decrypt data failed"},
      {TcpError::decrypt_length(), "decrypt length failed"},
      {TcpError::length_too_large(0xFFFF),
       "buffer size too large (0xffff), AEAD encryption protocol requires buffer to be smaller "
       "than 0x3FFF, the higher two bits must be set to zero"},
      {TcpError::decrypt_header(), "decrypt header chunk failed"},
      {TcpError::stream_type(1, 0xab), "invalid stream type, expecting 0x1, but found 0xab"},
      {TcpError::timestamp(5, 10), "invalid timestamp 5 - now 10 = -5"},
      {TcpError::unmatched_salt(), "received TCP response header with unmatched salt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // Every one of these errors maps to the same kind, so callers can tell them apart only by the
    // text.
    EXPECT_EQ(c.error.to_io_error().kind(), base::IoKind::Other);
    EXPECT_EQ(c.error.to_io_error().display(), c.text);
  }
}

// One first write and the transport's behaviour for it. Without a padding value the stream picks
// the length itself; those cases all carry data, for which it is 0.
struct WriteCase {
  std::string name;
  ShadowsocksMethod method;
  Bytes data;  // the first write
  std::optional<std::size_t> padding;
  std::size_t max_per_call;  // the transport's short writes
};

// What the client must send for one first write: built here from the
// wire layout, chunk by chunk.
Bytes expected_request(const Fixture& f, const Address& target, ByteSpan data,
                       std::size_t padding) {
  // Seals with the client's salt, starting at nonce 0, since this is the start of the request
  // direction.
  Sealer s(f.method, f.key, f.salt);
  base::ByteWriter request;
  EXPECT_TRUE(write_address(target, request).has_value());
  // Only the 2022 request has a padding field after the address: two bytes of length, then that
  // many zero bytes. The length is present even when the padding is empty.
  if (is_2022(f.method)) {
    request.u16_be(static_cast<std::uint16_t>(padding));
    request.buffer().resize(request.size() + padding, 0);
  }
  request.bytes(data);
  const Bytes plain = request.take();
  // The limit applies to the plaintext with the address and padding included, so these take room
  // away from the caller's data in the first chunk.
  const std::size_t max = is_2022(f.method) ? 0xFFFF : 0x3FFF;
  Bytes out = f.salt;
  for (std::size_t at = 0; at < plain.size(); at += max) {
    const auto slice = ByteSpan(plain).subspan(at, std::min(max, plain.size() - at));
    // The first 2022 chunk has a header of 1 + 8 + 2 = 11 bytes, with type 0, the time and the
    // length, where other chunks have a sealed length. Later pieces are ordinary chunks.
    if (is_2022(f.method) && at == 0) {
      const Bytes header =
          cat({Bytes{0}, be(static_cast<std::uint64_t>(kNow), 8), be(slice.size(), 2)});
      out = cat({out, s.seal(header), s.seal(slice)});
    } else {
      out = cat({out, s.chunk(slice)});
    }
  }
  return out;
}

TEST(ShadowsocksTcpWrite, FirstWriteCarriesTheRequest) {
  using M = ShadowsocksMethod;
  const std::size_t any = std::numeric_limits<std::size_t>::max();
  const std::vector<WriteCase> cases = {
      {"aead: 10 bytes", M::Aes128Gcm, pattern(10, 1), std::nullopt, any},
      {"aead: several chunks", M::Aes256Gcm, pattern(0x3FFF * 2 + 5, 2), std::nullopt, any},
      {"aead: short transport writes", M::Aes128Gcm, pattern(3000, 3), std::nullopt, 7},
      {"2022: 1 byte, no padding", M::Blake3Aes128Gcm, pattern(1, 4), std::nullopt, any},
      {"2022: 0 bytes, padding 900", M::Blake3Aes256Gcm, {}, 900, any},
      {"2022: 0 bytes, padding 0", M::Blake3Chacha20Poly1305, {}, 0, any},
      {"2022: several chunks", M::Blake3Aes128Gcm, pattern(0x1FFFF, 5), std::nullopt, 1000},
  };
  const Address target = Address::ip(asio::ip::make_address("10.1.2.3"), 443);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f(c.method);
    const Bytes later = pattern(20, 6);
    // Used for the second write only. It has to be brought to the nonce at which the stream stands
    // after the request.
    Sealer expected_sealer(f.method, f.key, f.salt);
    const Bytes first = expected_request(f, target, c.data, c.padding.value_or(0));
    // The second write continues the same nonce sequence: count the chunks.
    const std::size_t plain_len = encoded_address_len(target) +
                                  (is_2022(f.method) ? 2 + c.padding.value_or(0) : 0) +
                                  c.data.size();
    const std::size_t max = is_2022(f.method) ? 0xFFFF : 0x3FFF;
    // Rounds up. With a 7-byte IPv4 address the long 2022 case has 7 + 2 + 131071 = 131080 bytes,
    // two full chunks of 65535 and one of 10, so three.
    const std::size_t chunks = (plain_len + max - 1) / max;
    // Two units for each chunk, a length or header and then the payload. Sealing nothing still
    // moves the counter, and the output is not needed.
    for (std::size_t i = 0; i < 2 * chunks; ++i)
      (void)expected_sealer.seal({});
    const Bytes second = expected_sealer.chunk(later);

    // The first step accepts at most max_per_call bytes at a time, so the stream has to keep
    // writing until the whole request is out. The second step allows no bytes in between.
    ScriptedStream transport({script::Write{first, c.max_per_call}, script::Write{second}});
    auto progress = transport.script();
    std::optional<base::IoResult<std::size_t>> n1, empty, n2;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      ShadowsocksStream stream(
          std::make_unique<ScriptedStream>(std::move(transport)), f.params(), target,
          {.unix_time = [] { return kNow; }, .salt = f.salt, .padding_len = c.padding});
      // This sends a request even when the data is empty, because the server has to learn the
      // target address.
      n1 = co_await stream.write_some(c.data);
      // Sends no chunk of length 0: the next write's chunk follows directly.
      const ByteSpan nothing;
      empty = co_await stream.write_some(nothing);
      n2 = co_await stream.write_some(later);
    });
    ASSERT_TRUE(n1->has_value()) << n1->error().debug();
    // The result counts the caller's bytes only, without the address, padding, header and tags.
    EXPECT_EQ(**n1, c.data.size());
    ASSERT_TRUE(empty->has_value()) << empty->error().debug();
    EXPECT_EQ(**empty, 0u);
    ASSERT_TRUE(n2->has_value()) << n2->error().debug();
    EXPECT_EQ(**n2, later.size());
    EXPECT_TRUE(progress->finished()) << progress->unplayed();
  }
}

// After the request one write seals at most a batch, as whole chunks: three
// (AEAD) or one (2022), so a copy buffer of that size costs one transport
// write, and the caller learns how much was taken.
TEST(ShadowsocksTcpWrite, LaterWritesSealOneBatchOfWholeChunks) {
  const Address target = Address::ip(asio::ip::make_address("10.1.2.3"), 443);
  for (const auto method : kAllMethods) {
    SCOPED_TRACE(canonical_name(method));
    const Fixture f(method);
    const Bytes hello = pattern(10, 1);
    const std::size_t batch = max_write_batch(method);
    const std::size_t max = max_chunk_payload(method);
    // 100 bytes more than one batch, so the stream has to leave some of them to the caller.
    const Bytes big = pattern(batch + 100, 2);

    // Covers the later writes only, since expected_request seals the first with a sealer of its
    // own. The small request is a single chunk, so two empty seals bring this one level with the
    // stream.
    Sealer sealer(f.method, f.key, f.salt);
    const Bytes first = expected_request(f, target, hello, 0);
    (void)sealer.seal({});  // the request's two units
    (void)sealer.seal({});
    Bytes batch_wire;
    // Only the last chunk of a batch could be shorter than max; min keeps it inside the batch and
    // out of the 100 bytes left over.
    for (std::size_t at = 0; at < batch; at += max)
      batch_wire =
          cat({batch_wire, sealer.chunk(ByteSpan(big).subspan(at, std::min(max, batch - at)))});
    const Bytes rest = sealer.chunk(ByteSpan(big).subspan(batch));

    ScriptedStream transport(
        {script::Write{first}, script::Write{batch_wire}, script::Write{rest}});
    auto progress = transport.script();
    std::optional<base::IoResult<std::size_t>> n1, n2, n3;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      ShadowsocksStream stream(std::make_unique<ScriptedStream>(std::move(transport)), f.params(),
                               target, {.unix_time = [] { return kNow; }, .salt = f.salt});
      n1 = co_await stream.write_some(hello);
      // Offers everything but has only the first batch taken. The caller has to send the rest
      // itself, as the next line does from offset batch.
      n2 = co_await stream.write_some(big);
      n3 = co_await stream.write_some(ByteSpan(big).subspan(batch));
    });
    ASSERT_TRUE(n1->has_value() && n2->has_value() && n3->has_value());
    EXPECT_EQ(**n2, batch);
    EXPECT_EQ(**n3, 100u);
    EXPECT_TRUE(progress->finished()) << progress->unplayed();
  }
}

// The 2022 AES methods put one identity header per identity key after the
// salt: the first keyed from the first identity key.
TEST(ShadowsocksTcpWrite, IdentityHeadersFollowTheSalt) {
  const Fixture f(ShadowsocksMethod::Blake3Aes256Gcm);
  // Filled through a pointer to a non-const vector before it is handed to the params, which then
  // share it.
  auto ids = std::make_shared<std::vector<crypto::SecretBytes>>();
  ids->emplace_back(ByteSpan(pattern(32, 7)));
  ids->emplace_back(ByteSpan(pattern(32, 8)));
  ShadowsocksParams params = f.params();
  params.identity_keys = ids;
  Bytes headers;
  // The expected headers come from the same function the code under test can use, so this checks
  // their place and order on the wire rather than how they are computed.
  derive_identity_headers(f.method, *ids, f.key, f.salt, headers);
  // One header of 16 bytes for each of the two identity keys.
  ASSERT_EQ(headers.size(), 32u);
  const Address target = Address::domain("example.com", 80);
  const Bytes body = expected_request(f, target, pattern(5, 1), 0);
  // expected_request puts the salt first, so it is cut off there and written once, ahead of the
  // headers. The sealed part stays the same, as the headers use no nonce.
  const Bytes wire = cat({f.salt, headers, ByteSpan(body).subspan(f.salt.size())});
  ScriptedStream transport({script::Write{wire}});
  auto progress = transport.script();
  std::optional<base::IoResult<std::size_t>> n;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    ShadowsocksStream stream(std::make_unique<ScriptedStream>(std::move(transport)), params, target,
                             {.unix_time = [] { return kNow; }, .salt = f.salt});
    const Bytes data = pattern(5, 1);
    n = co_await stream.write_some(data);
  });
  ASSERT_TRUE(n->has_value()) << n->error().debug();
  EXPECT_EQ(**n, 5u);
  EXPECT_TRUE(progress->finished()) << progress->unplayed();
}

// A transport that takes nothing fails the write with UnexpectedEof; a
// failing transport's error passes through.
TEST(ShadowsocksTcpWrite, TransportFailures) {
  // Reports success with 0 bytes taken. A write loop that just tried again would never end on such
  // a transport, so the stream has to turn this into an error.
  struct ZeroWriter final : base::ByteStream {
    asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan) override {
      co_return 0;
    }
    asio::awaitable<base::IoResult<std::size_t>> write_some(ByteSpan) override { co_return 0; }
    asio::awaitable<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
  };
  const Fixture f(ShadowsocksMethod::Aes128Gcm);
  const Address target = Address::ip(asio::ip::make_address("10.1.2.3"), 443);
  std::optional<base::IoResult<std::size_t>> zero, broken;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const Bytes data = pattern(3, 1);
    // No fixed clock or salt is needed here, because no sent bytes are compared.
    ShadowsocksStream a(std::make_unique<ZeroWriter>(), f.params(), target);
    zero = co_await a.write_some(data);
    // The script fails its first write, so the error comes up while the request is being sent.
    ShadowsocksStream b(std::make_unique<ScriptedStream>(std::vector<script::Step>{
                            script::WriteError{base::IoError(base::IoKind::BrokenPipe)}}),
                        f.params(), target);
    broken = co_await b.write_some(data);
  });
  ASSERT_FALSE(zero->has_value());
  EXPECT_EQ(zero->error().kind(), base::IoKind::UnexpectedEof);
  ASSERT_FALSE(broken->has_value());
  EXPECT_EQ(broken->error().kind(), base::IoKind::BrokenPipe);
}

TEST(ShadowsocksPadding, OnlyForAnEmptyFirstWrite) {
  // The argument is the size of the first write. Any data at all means no padding; an empty write
  // may get from 0 to 900 bytes, and the repeated calls check that upper bound.
  EXPECT_EQ(shadowsocks_padding_len(1), 0u);
  for (int i = 0; i < 2000; ++i)
    EXPECT_LE(shadowsocks_padding_len(0), 900u);
}

}  // namespace
}  // namespace tarnix::core::shadowsocks
