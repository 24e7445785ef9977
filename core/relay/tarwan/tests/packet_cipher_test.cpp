// The packet cipher against vectors made with Python's cryptography, the
// IPv4 checks of the receive path and the fragment joiner on given instants.
#include "core/relay/tarwan/packet_cipher.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/relay/tarwan/fragment_joiner.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::tarwan {
namespace {

using test::hex;
using namespace std::chrono_literals;

// Every sealed message below starts with a type and mode byte followed by these six bytes.
const SessionIds kCipherSession{{0x0a, 0x0b}, {0x01, 0x02, 0x03, 0x04}};

base::Bytes cat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Distinct bytes make a swapped or repeated block visible. The values wrap after 255.
base::Bytes counting(std::size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// A UDP packet from 10.0.0.2 to 10.0.0.1 with a correct header checksum.
base::Bytes ipv4_packet(std::size_t payload) {
  // Total length and checksum start as zero and are filled in below.
  base::Bytes p = hex("4500 0000 0000 4000 4011 0000 0a000002 0a000001");
  const std::size_t total = 20 + payload;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  // The checksum field must still be zero while the sum is taken.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2)
    sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  // The complement is stored high byte first. With 8 payload bytes the total is 28, the sum 0xD930
  // and the checksum 0x26CF.
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p.resize(total, 0x5a);
  return p;
}

TEST(TarwanPacketCipher, SealsTheFixedVectors) {
  const base::Bytes packet = counting(40);
  const auto none = PacketCipher::create(TarwanCipherMode::none, "alice", "secret");
  EXPECT_EQ(none.seal(kCipherSession, packet), cat(hex("1400 0a0b 01020304"), packet));

  // The key repeats every eight bytes, and the vector shows it: payload byte 0 is 0xc4 ^ 0x00 and
  // byte 8 is 0xcc ^ 0x08, both giving the key byte 0xc4.
  const auto x = PacketCipher::create(TarwanCipherMode::xor_, "alice", "secret");
  EXPECT_EQ(
      x.seal(kCipherSession, packet),
      hex("1801 0a0b 01020304 c4e211102629f658ccea19182e21fe50d4f201003639e648dcfa09083e31ee40"
          "e4c231300609d678"));

  const auto a = PacketCipher::create(TarwanCipherMode::aes, "alice", "secret");
  const base::Bytes sealed = a.seal(kCipherSession, packet);
  EXPECT_EQ(sealed,
            hex("1802 0a0b 01020304 40bf627416798e665ffe53d4f104831e1a2617328506c4a51a21d63e"
                "227873970496ab110d2c98a13520d3be3d97f55f"));
  EXPECT_EQ(sealed.size(), 56u);  // 8 + 40 rounded up to 48
  // Whole blocks (and nothing) get no padding.
  EXPECT_EQ(a.seal(kCipherSession, counting(32)).size(), 40u);
  // An empty packet gives the header alone.
  EXPECT_EQ(a.seal(kCipherSession, {}).size(), 8u);

  // The opened AES payload is 48 bytes long, so just the first 40 are compared; the rest is
  // padding.
  for (const auto* c : {&none, &x, &a}) {
    base::Bytes body = c->seal(kCipherSession, packet);
    base::MutableByteSpan payload(body.data() + 8, body.size() - 8);
    ASSERT_TRUE(c->open_payload(payload));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), payload.begin()));
  }
  // 33 is not a multiple of 16, which AES mode refuses and XOR mode takes.
  base::Bytes odd(33);
  EXPECT_FALSE(a.open_payload(odd));
  EXPECT_TRUE(x.open_payload(odd));
}

TEST(TarwanPacketCipher, OpensJoinedFragments) {
  const auto a = PacketCipher::create(TarwanCipherMode::aes, "alice", "secret");
  const base::Bytes packet = ipv4_packet(40);

  base::Bytes clear = packet;  // fragments in the clear pass as they are
  EXPECT_TRUE(a.open_joined(clear));
  EXPECT_EQ(clear, packet);

  // The 60-byte packet seals to a 64-byte body. Once opened, the four zero bytes after it are
  // allowed, because the total length may be smaller than the buffer.
  base::Bytes sealed = a.seal(kCipherSession, packet);
  base::Bytes body(sealed.begin() + 8, sealed.end());
  ASSERT_TRUE(a.open_joined(body));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), body.begin()));

  // The first 0x11 has version 1, so this is not taken for clear text. It is deciphered as whole
  // blocks, and the result is no valid packet; the 33 bytes below fail on their size.
  base::Bytes garbage(48, 0x11);
  EXPECT_FALSE(a.open_joined(garbage));
  base::Bytes short_garbage(33, 0x11);
  EXPECT_FALSE(a.open_joined(short_garbage));
}

TEST(TarwanPacketCipher, ChecksIpv4PacketsFromTable) {
  const base::Bytes good = ipv4_packet(8);
  // Changes one byte without mending the checksum, so the strict check can fail for that reason as
  // well.
  auto with = [&](std::size_t at, std::uint8_t value) {
    base::Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    std::string name;
    base::Bytes bytes;
    bool valid;
    std::optional<std::size_t> admitted;  // the length taken into the stack
  };
  base::Bytes padded = good;
  padded.resize(good.size() + 12, 0);
  // Where the two columns differ, the strict check looks at the header length or checksum and the
  // admission check does not. 0x44 states a header of 16 bytes and 0x4f one of 60, in a packet of
  // 28. Byte 3 is the low byte of the total length.
  const std::vector<Case> cases = {
      {"good", good, true, good.size()},
      {"zero padding after it", padded, true, good.size()},
      {"empty", {}, false, std::nullopt},
      {"IPv6", cat(hex("6000000000080640"), base::Bytes(40, 0)), false, std::nullopt},
      {"checksum off", with(11, good[11] ^ 1), false, good.size()},
      {"header length 16", with(0, 0x44), false, good.size()},
      {"header length beyond the bytes", with(0, 0x4f), false, good.size()},
      {"total length beyond the bytes", with(3, 200), false, std::nullopt},
      {"total length below the header", with(3, 10), false, std::nullopt},
      {"19 bytes", base::Bytes(good.begin(), good.begin() + 19), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_ipv4_packet(c.bytes), c.valid);
    auto taken = admitted_ipv4_packet(c.bytes);
    EXPECT_EQ(taken ? std::optional(taken->size()) : std::nullopt, c.admitted);
  }
}

// One call of add: the half, its time after the start and the expected result. An empty result
// means that the half was stored.
struct Half {
  std::uint32_t id;
  bool second;
  std::string bytes;
  std::chrono::milliseconds at;
  std::optional<std::string> joined;  // what add() gives
};

TEST(TarwanFragmentJoiner, JoinsFromTable) {
  // In the 250 ms case the first half is dropped when the second arrives, so the second is stored
  // itself and joins with the repeated first half 50 ms later. The 200 ms case shows that the age
  // limit is exclusive.
  const std::vector<std::pair<std::string, std::vector<Half>>> cases = {
      {"in order", {{1, false, "ab", 0ms, {}}, {1, true, "cd", 150ms, "abcd"}}},
      {"second half first", {{1, true, "cd", 0ms, {}}, {1, false, "ab", 10ms, "abcd"}}},
      {"the stored half decides, not the new one's bit",
       {{1, true, "cd", 0ms, {}}, {1, true, "ab", 10ms, "abcd"}}},
      {"250 ms apart: the first aged out",
       {{1, false, "ab", 0ms, {}}, {1, true, "cd", 250ms, {}}, {1, false, "ab", 300ms, "abcd"}}},
      {"200 ms is too old", {{1, false, "ab", 0ms, {}}, {1, true, "cd", 200ms, {}}}},
      {"other ids wait beside",
       {{1, false, "a", 0ms, {}},
        {2, false, "x", 1ms, {}},
        {2, true, "y", 2ms, "xy"},
        {1, true, "b", 3ms, "ab"}}},
      {"an id used again",
       {{7, false, "a", 0ms, {}},
        {7, true, "b", 1ms, "ab"},
        {7, false, "c", 2ms, {}},
        {7, true, "d", 3ms, "cd"}}},
  };
  for (const auto& [name, halves] : cases) {
    SCOPED_TRACE(name);
    // A new joiner for each case, so no half is left over from the case before.
    FragmentJoiner joiner;
    // The start is arbitrary, as the joiner looks at differences between instants. Given instants
    // keep the test free of real waiting.
    const auto start = FragmentJoiner::time_point{} + 1h;
    for (const auto& p : halves) {
      const auto out = joiner.add({p.id, p.second, base::as_bytes(p.bytes), {}}, start + p.at);
      EXPECT_EQ(out ? std::optional(std::string(base::as_text(*out))) : std::nullopt, p.joined);
    }
  }
}

TEST(TarwanFragmentJoiner, SeventeenthIdEvictsTheFirst) {
  FragmentJoiner joiner;
  // One instant for all calls, so no half can age out and the size limit alone is tested.
  const auto t = FragmentJoiner::time_point{} + 1h;
  for (std::uint32_t id = 1; id <= 17; ++id)
    EXPECT_FALSE(joiner.add({id, false, base::as_bytes("p"), {}}, t));
  EXPECT_EQ(joiner.waiting(), 16u);
  // This half is stored in turn and pushes out the first in the list, now id 2.
  EXPECT_FALSE(joiner.add({1, true, base::as_bytes("q"), {}}, t));  // its partner is gone
  // The newest id kept its place through both evictions.
  EXPECT_TRUE(joiner.add({17, true, base::as_bytes("q"), {}}, t));
}

}  // namespace
}  // namespace tarnix::core::tarwan
