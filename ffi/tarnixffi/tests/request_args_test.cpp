// How the shell's C arguments become message fields.
#include "request_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::ffi {
namespace {

TEST(tarnixffiRequestArgs, ProxyModeOutsideAByteKeepsTheMeaningOfModesAboveFour) {
  // The rows sit on both edges of the byte range (0 and -1, 255 and 256) and on the extremes of
  // the 64-bit type.
  const struct {
    std::int64_t mode;
    std::uint8_t byte;
  } cases[] = {
      {0, 0},
      {4, 4},
      {5, 5},
      {255, 255},
      {256, 255},  // truncated it would be 0
      {258, 255},  // truncated it would be 2
      {-1, 255},
      {-254, 255},  // truncated it would be 2
      {std::numeric_limits<std::int64_t>::max(), 255},
      {std::numeric_limits<std::int64_t>::min(), 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(proxy_mode_byte(c.mode), c.byte);
  }
}

TEST(tarnixffiRequestArgs, PingItemsAreJoinedOrRefusedWhole) {
  const char* const two[] = {"a", "b c"};
  const char* const with_null[] = {"a", nullptr};
  // C0 80 spells U+0000 in two bytes where one is enough; UTF-8 forbids such overlong forms.
  const char* const overlong_nul[] = {"a", "\xC0\x80"};
  // ED A0 80 would be U+D800, half of a surrogate pair, which is not valid in UTF-8.
  const char* const surrogate[] = {"\xED\xA0\x80"};
  const char* const unicode[] = {"h\xC3\xA9", "\xE6\x97\xA5"};
  const struct {
    const char* name;
    const char* const* items;
    std::int64_t count;
    std::optional<std::string> joined;
  } cases[] = {
      {"two", two, 2, "a|b c"},
      {"first_of_two", two, 1, "a"},
      {"none", two, 0, ""},
      {"none_without_array", nullptr, 0, ""},
      {"unicode", unicode, 2, "h\xC3\xA9|\xE6\x97\xA5"},
      {"missing_array", nullptr, 1, std::nullopt},
      {"negative_count", two, -1, std::nullopt},
      {"null_item", with_null, 2, std::nullopt},
      {"overlong_utf8", overlong_nul, 2, std::nullopt},
      {"surrogate", surrogate, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so the empty text expected for a count of 0 is told apart from a
    // refusal.
    EXPECT_EQ(ping_items(c.items, c.count), c.joined);
  }
}

TEST(tarnixffiRequestArgs, TextsMustBeUtf8) {
  EXPECT_EQ(text_arg(nullptr), std::nullopt);
  // The byte FF cannot occur anywhere in UTF-8.
  EXPECT_EQ(text_arg("\xFF"), std::nullopt);
  EXPECT_EQ(text_arg("{\"tag\":\"\xC3\xA9\"}"), "{\"tag\":\"\xC3\xA9\"}");
  EXPECT_EQ(text_arg(""), "");
}

TEST(tarnixffiRequestArgs, PingJoinLargerThanAFrameIsRefused) {
  const std::string big(1024 * 1024, 'x');
  // All five pointers share one 1 MiB text, so the array costs little memory.
  const std::vector<const char*> items(5, big.c_str());
  EXPECT_EQ(ping_items(items.data(), 5), std::nullopt);
  // Three texts and two separators make 3,145,730 bytes, which fit; five texts exceed the limit
  // before the last separator matters.
  EXPECT_EQ(ping_items(items.data(), 3)->size(), 3 * big.size() + 2);
}

}  // namespace
}  // namespace tarnix::ffi
