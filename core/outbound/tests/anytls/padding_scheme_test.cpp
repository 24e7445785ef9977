/*
 * Checks how the text of a padding scheme becomes per-packet size lists, and how the scheme shared
 * by the whole process is replaced. Parsing keeps the raw bytes, their digest, the stop value and
 * each key with its value as text; the size lists are read and drawn when packet_sizes is called.
 * The last test changes shared state, so it expects the default scheme on entry and must put it
 * back at the end.
 */
#include "core/outbound/anytls/padding_scheme.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarnix::core::anytls {
namespace {

using base::as_bytes;

std::expected<AnyTlsPaddingScheme, std::string> parse(std::string_view text) {
  return parse_padding_scheme(as_bytes(text));
}

TEST(AnyTlsPaddingScheme, DefaultTextParsesToTenPaddedPackets) {
  // Length and digest together pin the built-in text: a change to it must also change
  // kDefaultPaddingMd5.
  EXPECT_EQ(kDefaultPaddingScheme.size(), 184u);
  const auto scheme = parse(kDefaultPaddingScheme);
  ASSERT_TRUE(scheme.has_value()) << scheme.error();
  EXPECT_EQ(scheme->stop, 10u);
  EXPECT_EQ(scheme->md5, kDefaultPaddingMd5);
  EXPECT_EQ(scheme->raw, base::Bytes(kDefaultPaddingScheme.begin(), kDefaultPaddingScheme.end()));
  // Ten packet lines, 0 to 9, plus the stop line, which stays among the entries.
  EXPECT_EQ(scheme->entries.size(), 11u);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(scheme->entries.contains(std::to_string(i))) << i;
  EXPECT_EQ(scheme->entries.at("2"), "480-1050,c,200-580,c,400-880");
}

TEST(AnyTlsPaddingScheme, StopValues) {
  // The value must fit 32 unsigned bits: 4294967295 is taken, while 4294967296 is refused and not
  // wrapped to 0. Spaces around key and value are dropped, and one plus sign is allowed but not
  // two. The last case shows that a bad later line is not rescued by a good earlier one.
  const struct {
    const char* text;
    std::optional<std::uint32_t> stop;  // none: "invalid 'stop' value"
  } cases[] = {
      {"stop=10", 10},
      {"  stop  =  7  \n0=1-2", 7},
      {"stop=+7", 7},
      {"stop=0", 0},
      {"stop=4294967295", 4294967295u},
      {"stop=1\nstop=3", 3},  // the later line wins
      {"stop=-7", std::nullopt},
      {"stop=7x", std::nullopt},
      {"stop=4294967296", std::nullopt},
      {"stop=", std::nullopt},
      {"stop=+", std::nullopt},
      {"stop=++7", std::nullopt},
      {"stop=1\nstop=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scheme = parse(c.text);
    if (c.stop) {
      ASSERT_TRUE(scheme.has_value()) << scheme.error();
      EXPECT_EQ(scheme->stop, *c.stop);
    } else {
      ASSERT_FALSE(scheme.has_value());
      EXPECT_EQ(scheme.error(), "invalid 'stop' value");
    }
  }
}

TEST(AnyTlsPaddingScheme, TextsWithoutStopAreRefused) {
  // The key must be exactly "stop" in lower case, followed by "=". The text with a NUL is given
  // its length of 3, as it would otherwise end at the first byte.
  const std::string cases[] = {"", "\n\n", "0=1-2\n1=3-4", "stop 10", "Stop=10", "stopp=10",
                               std::string("\0=1", 3),
                               // Invalid UTF-8 everywhere: replaced, never a crash.
                               "\xff\xfe=\x80\n\xc3=\xc3\n0=\xe2\x82"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto scheme = parse(text);
    ASSERT_FALSE(scheme.has_value());
    EXPECT_EQ(scheme.error(), "missing 'stop' in padding scheme");
  }
}

TEST(AnyTlsPaddingScheme, LinesKeysAndMd5) {
  const auto unix_text = parse("stop=4\n1=5-5\n  ignored line\n2 = 6-6 \n");
  const auto windows_text = parse("stop=4\r\n1=5-5\r\n  ignored line\r\n2 = 6-6 \r\n");
  ASSERT_TRUE(unix_text && windows_text);
  // Equal entries show that the carriage returns are trimmed off keys and values and do not end up
  // in them.
  EXPECT_EQ(unix_text->entries, windows_text->entries);
  // stop, 1 and 2; the line without "=" is skipped and does not make the text invalid.
  EXPECT_EQ(unix_text->entries.size(), 3u);
  EXPECT_EQ(packet_sizes(*windows_text, 2), std::vector<std::int32_t>{6});
  // The digest is of the bytes as given.
  EXPECT_NE(unix_text->md5, windows_text->md5);
  EXPECT_EQ(unix_text->md5.size(), 32u);
  // A value may hold "=".
  const auto eq = parse("stop=1\nx=a=b");
  ASSERT_TRUE(eq);
  // The line is split at its first "=", and the rest belongs to the value.
  EXPECT_EQ(eq->entries.at("x"), "a=b");
}

TEST(AnyTlsPaddingScheme, SizeLists) {
  // An item that is no range of two positive numbers is dropped, and its neighbours still count.
  // Bounds in the wrong order are swapped, so "100-50" draws from 50 to 100. Positivity is tested
  // on the 64-bit value, so 4294967296 passes and is then cut to 0, while 2147483648 turns into
  // the lowest 32-bit number.
  const struct {
    const char* value;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // {-1, -1}: the check mark
  } cases[] = {
      {"100-50", {{50, 100}}},
      {"100-100", {{100, 100}}},
      {"100", {}},
      {"c,100-200", {{-1, -1}, {100, 200}}},
      {" c , 7 - 9 ,x", {{-1, -1}, {7, 9}}},
      {"0-5,-5-10,5-0,a-b,5-,-,C,cc", {}},
      {"+3-+4", {{3, 4}}},
      {"1-2-3", {}},  // the second bound "2-3" is no number
      {"9223372036854775808-1,1-99999999999999999999", {}},
      // Beyond 32 bits only the low 32 bits are kept.
      {"4294967296-4294967296,4294967297-4294967297", {{0, 0}, {1, 1}}},
      {"2147483648-2147483648", {{-2147483648LL, -2147483648LL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto scheme = parse(std::string("stop=10\n3=") + c.value);
    ASSERT_TRUE(scheme);
    // Sizes are drawn afresh on each call, so a bound that is off by one may need many draws to
    // show.
    for (int round = 0; round < 50; ++round) {
      const auto sizes = packet_sizes(*scheme, 3);
      ASSERT_EQ(sizes.size(), c.ranges.size());
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_GE(sizes[i], c.ranges[i].first);
        EXPECT_LE(sizes[i], c.ranges[i].second);
      }
    }
  }
  // Huge ranges draw without trouble; the draws cover both ends of a small
  // range.
  const auto wide = parse("stop=3\n0=1-9223372036854775807\n1=1-2");
  ASSERT_TRUE(wide);
  std::set<std::int32_t> seen;
  for (int i = 0; i < 200; ++i) {
    // Checks the count alone: a draw from so wide a range is cut to its low 32 bits and can be
    // nearly anything, even negative.
    EXPECT_EQ(packet_sizes(*wide, 0).size(), 1u);
    seen.insert(packet_sizes(*wide, 1).front());
  }
  // With even odds, 200 draws missing one of the two values is practically impossible, so a gap
  // here means that one end of the range is left out.
  EXPECT_EQ(seen, (std::set<std::int32_t>{1, 2}));
}

TEST(AnyTlsPaddingScheme, IndexesAreLookedUpInPlainDecimal) {
  const auto scheme = parse("stop=10\n03=5-5\n4=6-6");
  ASSERT_TRUE(scheme);
  // Keys are kept as written, so "03" is not found when packet 3 is looked up as "3".
  EXPECT_TRUE(packet_sizes(*scheme, 3).empty());
  EXPECT_EQ(packet_sizes(*scheme, 4), std::vector<std::int32_t>{6});
  EXPECT_TRUE(packet_sizes(*scheme, 5).empty());
}

// Updates replace the process-wide scheme only when they parse and can be
// applied; snapshots taken before keep their scheme.
TEST(AnyTlsPaddingScheme, ProcessWideReplacement) {
  // Held to the end of the test to show that later replacements do not alter a scheme already
  // handed out.
  const auto before = current_padding_scheme();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ((*before)->md5, kDefaultPaddingMd5);

  // A range is judged by its upper bound, before any cut to 32 bits: 4294967396 would shrink to a
  // harmless 100, yet it is refused. A check mark behind the large range does not help, because
  // the range comes first.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"0=1-2\n1=3-4", "missing 'stop' in padding scheme"},
      {"stop=x\n0=1-2", "invalid 'stop' value"},
      // The handshake's waste frame must fit one frame.
      {"stop=5\n1=100-65536", "padding scheme size for packet 1 over 65535"},
      {"stop=5\n1=70000-70000,c", "padding scheme size for packet 1 over 65535"},
      {"stop=5\n1=4294967396-4294967396", "padding scheme size for packet 1 over 65535"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    const auto replaced = replace_padding_scheme(as_bytes(std::string_view(r.text)));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), r.error);
    // A refused text must leave the previous scheme in force, not an empty or half-read one.
    EXPECT_EQ((*current_padding_scheme())->md5, kDefaultPaddingMd5);
  }

  // Sizes over a frame for later packets are capped by the writer, and a
  // check mark ahead of a large packet-1 range means no handshake padding.
  const std::string_view accepted[] = {"stop=5\n1=c,100-70000\n2=70000-80000", "stop=0"};
  for (const auto text : accepted) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(replace_padding_scheme(as_bytes(text)).has_value());
    const auto now = current_padding_scheme();
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)->raw, base::Bytes(text.begin(), text.end()));
  }
  EXPECT_EQ((*before)->md5, kDefaultPaddingMd5);
  // Other tests in the same process rely on the default scheme, so it has to be restored here.
  ASSERT_TRUE(replace_padding_scheme(as_bytes(kDefaultPaddingScheme)).has_value());
  EXPECT_EQ((*current_padding_scheme())->md5, kDefaultPaddingMd5);
}

}  // namespace
}  // namespace tarnix::core::anytls
