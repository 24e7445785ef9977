// The input buffer's growth, ceilings and shrinking, and the record header
// checks.

#include "tls/record/input_buffer.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "tls/record/record_header.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::hex;

// A reader that hands out a fixed script of bytes, at most `chunk` per call.
struct ByteSource {
  Bytes bytes;
  // By default a call is limited only by the offered span and the bytes still left.
  std::size_t chunk = SIZE_MAX;
  std::size_t at = 0;
  // Set on every call, even one that copies less than was offered, so a test can read back how
  // much room the buffer made for the read.
  std::size_t last_offer = 0;

  std::expected<std::size_t, std::error_code> operator()(MutableByteSpan into) {
    last_offer = into.size();
    // Yields 0 once the script is used up, which is how end of input looks. The subtraction needs
    // `at` to stay within `bytes.size()`.
    const std::size_t n = std::min({into.size(), bytes.size() - at, chunk});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
    at += n;
    return n;
  }
};

TEST(InputBuffer, GrowsByReadStepsUpToTheCeilingThenRefuses) {
  TlsInputBuffer input;
  ByteSource source{Bytes(20000, 0xAB)};
  std::vector<std::size_t> offers;
  // The refusal is the only way out. The source alone would not end the loop, because an exhausted
  // source keeps returning 0 as a success.
  for (;;) {
    auto read = tls_prepare_read_buffer(input, source, false);
    if (!read) {
      EXPECT_EQ(read.error().kind, TlsReadError::Kind::MessageBufferFull);
      EXPECT_EQ(read.error().text(), "message buffer full");
      break;
    }
    offers.push_back(source.last_offer);
  }
  // 4 steps of 4096, then the rest up to 18437.
  EXPECT_EQ(offers, (std::vector<std::size_t>{4096, 4096, 4096, 4096, 2053}));
  EXPECT_EQ(input.used(), TlsInputBuffer::kCeiling);
  // The refused call took nothing from the source, so the remaining 20000 - 18437 = 1563 bytes can
  // still be read below.
  EXPECT_EQ(source.at, TlsInputBuffer::kCeiling);

  // While a handshake message is joined the buffer may hold up to 65535.
  auto more = tls_prepare_read_buffer(input, source, true);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 20000u - TlsInputBuffer::kCeiling);
}

TEST(InputBuffer, ShrinksBackOnceEmptiedOrBackUnderTheCeiling) {
  TlsInputBuffer input;
  ByteSource source{Bytes(30000, 1)};
  // The flag for a joined handshake message lifts the normal ceiling. The source holds exactly
  // 30000 bytes, so the loop ends with `used()` at 30000 and `at` at 30000.
  while (input.used() < 30000)
    ASSERT_TRUE(tls_prepare_read_buffer(input, source, true));
  EXPECT_GT(input.capacity(), TlsInputBuffer::kCeiling);

  // Still over the normal ceiling with bytes inside: cut to what the next
  // read needs even though bytes are kept.
  input.discard(20000);
  source.bytes.assign(100, 2);
  // Without this reset `at` would still be 30000, and 100 - 30000 would wrap around in the
  // reader's unsigned arithmetic.
  source.at = 0;
  ASSERT_TRUE(tls_prepare_read_buffer(input, source, false));
  EXPECT_EQ(input.capacity(), 10000u + TlsInputBuffer::kReadStep);
  // The 10000 kept bytes have the value 1 and the new ones the value 2, so the change at index
  // 10000 shows that shrinking lost and reordered nothing.
  EXPECT_EQ(input.filled()[9999], 1);
  EXPECT_EQ(input.filled()[10000], 2);

  // This empties the buffer, so no kept bytes add to the capacity and it falls to a single read
  // step.
  input.discard(input.used());
  source.at = 0;
  ASSERT_TRUE(tls_prepare_read_buffer(input, source, false));
  EXPECT_EQ(input.capacity(), TlsInputBuffer::kReadStep);
}

// A reader's error comes back wrapped as a transport error with no text of its own, and a read of
// 0 bytes comes back as the value 0, not as an error.
TEST(InputBuffer, PassesTheReadersResultOnUnchanged) {
  TlsInputBuffer input;
  auto failing = [](MutableByteSpan) -> std::expected<std::size_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::connection_reset));
  };
  auto failed = tls_prepare_read_buffer(input, failing, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            TlsReadError::transport(std::make_error_code(std::errc::connection_reset)));
  EXPECT_TRUE(failed.error().text().empty());

  ByteSource empty{};
  EXPECT_EQ(tls_prepare_read_buffer(input, empty, false), 0u);
  EXPECT_EQ(input.used(), 0u);
}

TEST(InputBuffer, DiscardMovesTheRestDownAndZeroesTheTail) {
  TlsInputBuffer input;
  input.append(hex("01 02 03 04 05"));
  input.discard(2);
  EXPECT_EQ(testing::to_vec(input.filled()), hex("03 04 05"));
  input.append(hex("06"));
  EXPECT_EQ(testing::to_vec(input.filled()), hex("03 04 05 06"));
  // Discarding exactly what is held empties the buffer, and appending an empty span afterwards is
  // accepted and changes nothing.
  input.discard(4);
  input.append({});
  EXPECT_EQ(input.used(), 0u);
}

TEST(RecordHeader, ChecksEachFieldAsSoonAsItsBytesArePresent) {
  using K = InvalidMessage::Kind;
  struct Case {
    const char* name;
    const char* bytes;
    // With both this and `record_len` empty, the check must succeed without yielding a header,
    // because more bytes are needed.
    std::optional<K> error;
    std::optional<std::size_t> record_len;  // none: wait for more
  };
  // The type is judged from one byte, the version from three and the length from five. So "19"
  // fails alone, while "16 03" still waits. A length of 0x47ff = 18431 passes and waits for its
  // payload, but 0x4800 = 18432 fails before any payload arrives.
  const Case cases[] = {
      {"nothing", "", {}, {}},
      {"bad type alone", "19", K::InvalidContentType, {}},
      {"type 0", "00 03 03 00 01 00", K::InvalidContentType, {}},
      {"type 25", "19 03 03 00 01 00", K::InvalidContentType, {}},
      {"half a version", "16 03", {}, {}},
      {"version 04 00", "16 04 00", K::UnknownProtocolVersion, {}},
      {"version 02 00", "16 02 00", K::UnknownProtocolVersion, {}},
      {"version 03 99 is fine", "16 03 99 00 01 00", {}, 6},
      {"SSL 2", "16 00 02 00 01 00", {}, 6},
      {"DTLS 1.2", "16 fe fd 00 01 00", {}, 6},
      {"DTLS lookalike fe fe", "16 fe fe", K::UnknownProtocolVersion, {}},
      {"heartbeat passes", "18 03 03 00 01 00", {}, 6},
      {"no length yet", "16 03 03 00", {}, {}},
      {"empty handshake", "16 03 03 00 00", K::InvalidEmptyPayload, {}},
      {"empty alert", "15 03 03 00 00", K::InvalidEmptyPayload, {}},
      {"empty ccs", "14 03 03 00 00", K::InvalidEmptyPayload, {}},
      {"empty application data", "17 03 03 00 00", {}, 5},
      {"18431 bytes allowed", "17 03 03 47 ff", {}, {}},
      {"18432 bytes too many", "17 03 03 48 00", K::MessageTooLarge, {}},
      {"payload short", "16 03 03 00 02 01", {}, {}},
      {"followed by more", "16 03 03 00 01 01 16", {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    auto header = check_record_header(bytes);
    if (c.error) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), InvalidMessage(*c.error));
      continue;
    }
    ASSERT_TRUE(header);
    ASSERT_EQ(header->has_value(), c.record_len.has_value());
    if (c.record_len) {
      // The length covers the 5 header bytes and the declared payload, not what follows. "16 03 03
      // 00 01 01 16" has seven bytes but gives 5 + 1 = 6.
      EXPECT_EQ((*header)->record_len(), *c.record_len);
    }
  }
}

}  // namespace
}  // namespace tarnix::tls
