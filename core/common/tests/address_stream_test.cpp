/*
 * Runs read_address_from_stream against scripted streams, where each step is a chunk of bytes, an
 * end of stream or an error. Every row builds a fresh stream, runs the coroutine to its end and
 * compares the address or the error. A row also checks that its script was played to the end,
 * which ties the result to the exact number of bytes taken.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "async_test_support.hpp"
#include "core/common/address.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core {
namespace {

namespace ip = boost::asio::ip;
using test::hex;
using test::ScriptedStream;
namespace script = test::script;

// Expected kind and display text of a failed read.
struct Failure {
  base::IoKind kind;
  std::string_view text;
};

TEST(ReadAddressFromStream, Cases) {
  const auto v4 = Address::ip(ip::make_address("192.0.2.1"), 443);
  const auto v6 = Address::ip(ip::make_address("2001:db8::1"), 8443);
  // Chunk borders differ from field borders on purpose. "ipv4 split" delivers 2 + 2 + 3 bytes and
  // must equal the single 7-byte chunk, where 01bb is port 443.
  const struct {
    std::string_view name;
    std::vector<script::Step> steps;
    std::variant<Address, Failure> expected;
  } cases[] = {
      {"ipv4", {script::Read{hex("01 c0000201 01bb")}}, v4},
      {"ipv4 split",
       {script::Read{hex("01 c0")}, script::Read{hex("00 02")}, script::Read{hex("01 01 bb")}},
       v4},
      {"ipv6", {script::Read{hex("04 20010db8000000000000000000000001 20fb")}}, v6},
      {"name",
       {script::Read{hex("03 0b")}, script::Read{test::text_bytes("example.com")},
        script::Read{hex("01bb")}},
       Address::domain("example.com", 443)},
      {"empty name", {script::Read{hex("03 00 0050")}}, Address::domain("", 80)},
      {"unknown type",
       {script::Read{hex("02")}},
       Failure{base::IoKind::Other, "address typr not support"}},
      {"name not utf-8",
       {script::Read{hex("03 02 fffe 0050")}},
       Failure{base::IoKind::Other, "address read error"}},
      {"end before the type", {script::Eof{}}, Failure{base::IoKind::UnexpectedEof, "early eof"}},
      {"end inside ipv4",
       {script::Read{hex("01 c000")}, script::Eof{}},
       Failure{base::IoKind::UnexpectedEof, "early eof"}},
      {"end inside the name",
       {script::Read{hex("03 0a 6162")}, script::Eof{}},
       Failure{base::IoKind::UnexpectedEof, "early eof"}},
      {"end before the port",
       {script::Read{hex("03 01 61")}, script::Eof{}},
       Failure{base::IoKind::UnexpectedEof, "early eof"}},
      {"read error",
       {script::Read{hex("04 2001")},
        script::ReadError{base::IoError(base::IoKind::ConnectionReset)}},
       Failure{base::IoKind::ConnectionReset, "connection reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the stream takes its steps by move, so each row works on a copy.
    auto steps = c.steps;
    const bool succeeds = std::holds_alternative<Address>(c.expected);
    // A byte after the address shows that the reader takes no more than it needs.
    if (succeeds) steps.push_back(script::Read{hex("ee")});
    ScriptedStream stream(std::move(steps));
    // Empty until the coroutine assigns it, as the result exists only once the read has ended.
    std::optional<base::IoResult<Address>> read;
    // Starts at a value other than 0xee, so the later comparison proves that the extra byte was
    // really read.
    std::uint8_t next = 0;
    base::testing::run_async([&]() -> boost::asio::awaitable<void> {
      read = co_await read_address_from_stream(stream);
      // After a failure nothing more is read, because the script has no step left for it.
      if (*read) {
        const base::MutableByteSpan rest(&next, 1);
        EXPECT_TRUE((co_await base::read_exact(stream, rest)).has_value());
      }
    });
    if (const auto* address = std::get_if<Address>(&c.expected)) {
      ASSERT_TRUE(read->has_value()) << read->error().debug();
      EXPECT_EQ(**read, *address);
      EXPECT_EQ(next, 0xee);
    } else {
      const auto& failure = std::get<Failure>(c.expected);
      ASSERT_FALSE(read->has_value());
      EXPECT_EQ(read->error().kind(), failure.kind);
      EXPECT_EQ(read->error().display(), failure.text);
    }
    // An unplayed step would mean that the reader stopped before the point the row describes.
    EXPECT_TRUE(stream.script()->finished()) << stream.script()->unplayed();
  }
}

}  // namespace
}  // namespace tarnix::core
