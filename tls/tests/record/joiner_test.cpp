// Handshake messages cut out of record payloads and joined in place.

#include "tls/record/joiner.hpp"

#include <gtest/gtest.h>

#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using testing::cat;
using testing::hex;
using testing::to_vec;
using testing::u24_prefixed;

constexpr auto V12 = ProtocolVersion::TLSv1_2;
constexpr auto V13 = ProtocolVersion::TLSv1_3;

// A handshake message of type 20 with a body of n bytes counting up.
Bytes message(std::size_t n, std::uint8_t type = 20) {
  Bytes body(n);
  for (std::size_t i = 0; i < n; ++i)
    body[i] = static_cast<std::uint8_t>(i * 7);
  return cat({{type}, u24_prefixed(body)});
}

// Lays payloads out in a buffer with 5 bytes of record header before each,
// feeding each to the joiner as it would arrive.
struct Layout {
  Bytes buffer;
  HandshakeJoiner joiner;

  std::expected<void, InvalidMessage> add(const Bytes& payload, ProtocolVersion v = V12) {
    buffer.insert(buffer.end(), 5, 0xEE);
    const std::size_t start = buffer.size();
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    joiner.input(buffer, start, payload.size(), v, buffer.size());
    return joiner.join(buffer);
  }
  Bytes bytes_of(const JoinedMessage& m) const {
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(m.start),
                 buffer.begin() + static_cast<std::ptrdiff_t>(m.end));
  }
};

TEST(HandshakeJoiner, CutsARecordIntoCompleteAndPartialPieces) {
  Layout l;
  const Bytes certificate = message(196, 11);
  ASSERT_TRUE(l.add(cat({message(32), Bytes(certificate.begin(), certificate.begin() + 10)})));
  ASSERT_EQ(l.joiner.pieces().size(), 2u);
  EXPECT_EQ(l.joiner.pieces()[0], (HandshakePiece{V12, 32, 5, 41}));
  EXPECT_EQ(l.joiner.pieces()[1], (HandshakePiece{V12, 196, 41, 51}));
  EXPECT_TRUE(l.joiner.has_message());
  EXPECT_FALSE(l.joiner.aligned());

  auto first = l.joiner.take_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(l.bytes_of(*first), message(32));
  EXPECT_FALSE(first->released);
  EXPECT_FALSE(l.joiner.take_message());

  // The rest of the certificate arrives in a record carrying the version of
  // a protected record; the joined message keeps its first record's version.
  ASSERT_TRUE(l.add(Bytes(certificate.begin() + 10, certificate.end()), V13));
  EXPECT_TRUE(l.joiner.aligned());
  auto second = l.joiner.take_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, V12);
  EXPECT_EQ(l.bytes_of(*second), certificate);
  EXPECT_EQ(second->released, l.buffer.size());
  EXPECT_FALSE(l.joiner.active());
  EXPECT_EQ(l.joiner.release_mark(), 0u);
}

TEST(HandshakeJoiner, LearnsTheSizeOnceTheHeaderIsJoined) {
  Layout l;
  const Bytes m = message(50);
  ASSERT_TRUE(l.add(Bytes(m.begin(), m.begin() + 2)));
  EXPECT_EQ(l.joiner.pieces()[0].body_size, std::nullopt);
  ASSERT_TRUE(l.add(Bytes(m.begin() + 2, m.begin() + 3)));
  EXPECT_EQ(l.joiner.pieces().size(), 1u);
  EXPECT_EQ(l.joiner.pieces()[0].body_size, std::nullopt);
  // The rest of this message and the whole of the next in one record.
  ASSERT_TRUE(l.add(cat({Bytes(m.begin() + 3, m.end()), message(0, 14)})));
  ASSERT_EQ(l.joiner.pieces().size(), 2u);
  EXPECT_EQ(l.joiner.pieces()[0].body_size, 50u);
  auto first = l.joiner.take_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(l.bytes_of(*first), m);
  auto second = l.joiner.take_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(l.bytes_of(*second), hex("0e 00 00 00"));
  EXPECT_EQ(second->released, l.buffer.size());
}

TEST(HandshakeJoiner, JoinsALargeMessageOverThreeRecords) {
  Layout l;
  const Bytes m = message(29996);
  ASSERT_TRUE(l.add(Bytes(m.begin(), m.begin() + 16384)));
  ASSERT_TRUE(l.add(Bytes(m.begin() + 16384, m.begin() + 20000)));
  EXPECT_FALSE(l.joiner.has_message());
  ASSERT_TRUE(l.add(Bytes(m.begin() + 20000, m.end())));
  ASSERT_EQ(l.joiner.pieces().size(), 1u);
  auto joined = l.joiner.take_message();
  ASSERT_TRUE(joined);
  EXPECT_EQ(l.bytes_of(*joined), m);
}

TEST(HandshakeJoiner, RefusesAnnouncedSizesAboveTheLimitBeforeTheBodyArrives) {
  struct Case {
    const char* name;
    std::size_t body;
    bool ok;
  };
  const Case cases[] = {{"65535", 65535, true}, {"65536", 65536, false}, {"70000", 70000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    const Bytes header = {20, static_cast<std::uint8_t>(c.body >> 16),
                          static_cast<std::uint8_t>(c.body >> 8),
                          static_cast<std::uint8_t>(c.body)};
    auto joined = l.add(cat({header, Bytes(10, 0)}));
    EXPECT_EQ(joined.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(joined.error(), InvalidMessage(InvalidMessage::Kind::HandshakePayloadTooLarge));
    }
  }
}

}  // namespace
}  // namespace tarnix::tls
