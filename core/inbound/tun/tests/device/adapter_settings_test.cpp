// The adapter's settings as tables: netmasks, capture routes, the resolved
// commands, and the fixed-argument command runner.
#include "adapter_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "fixed_command.hpp"

namespace tarnix::core::inbound::tun {
namespace {

using boost::asio::ip::make_address;

TEST(AdapterSettingsTest, NetmaskPrefixLength) {
  const struct {
    const char* mask;
    std::optional<std::uint8_t> prefix;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
      {"255.255.254.0", 23}, {"255.0.255.0", {}},     {"255.255.255.1", {}},
      {"ffff:ffff::", 32},   {"ffff:ff80::", 25},     {"ffff:0:ffff::", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(netmask_prefix_length(make_address(c.mask)), c.prefix) << c.mask;
}

// The address passed in shows up in the expected routes only through its family. Two /1 routes
// cover every address and are more specific than a /0 default route, so they win over it without
// replacing it.
TEST(AdapterSettingsTest, CaptureRoutesSplitTheAddressSpaceInHalves) {
  const auto v4 = capture_routes(make_address("10.10.0.10"));
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].destination, make_address("0.0.0.0"));
  EXPECT_EQ(v4[1].destination, make_address("128.0.0.0"));
  EXPECT_EQ(v4[0].prefix_len, 1);
  EXPECT_EQ(v4[1].prefix_len, 1);
  const auto v6 = capture_routes(make_address("fd00::10"));
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].destination, make_address("::"));
  EXPECT_EQ(v6[1].destination, make_address("8000::"));
}

// Each inner vector is one command, with the program first. The domain "~." makes systemd-resolved
// prefer this link's servers for names of every domain.
TEST(AdapterSettingsTest, LinkDnsCommandsAreFixedArgumentVectors) {
  using Argv = std::vector<std::string>;
  EXPECT_EQ(link_dns_commands("tarnix", {make_address("10.10.0.2")}),
            (std::vector<Argv>{{"resolvectl", "dns", "tarnix", "10.10.0.2"},
                               {"resolvectl", "domain", "tarnix", "~."}}));
  // A server list is passed as separate arguments, never as one text.
  EXPECT_EQ(link_dns_commands("tarnix", {make_address("10.10.0.2"), make_address("fd00::2")})[0],
            (Argv{"resolvectl", "dns", "tarnix", "10.10.0.2", "fd00::2"}));
}

// `test` exits with 0 only if both strings arrive equal.
boost::asio::awaitable<void> run_commands() {
  // Arguments reach the program untouched: a shell would expand `$0` and
  // stop at `;`.
  std::vector<std::string> quoted_argv{"test", "$0;x", "=", "$0;x"};
  auto quoted = co_await run_fixed_command(std::move(quoted_argv));
  EXPECT_EQ(quoted, base::IoResult<int>(0));
  std::vector<std::string> false_argv{"false"};
  auto failed = co_await run_fixed_command(std::move(false_argv));
  // A program that ran and failed is still a value, its exit code; the error side is for one that
  // could not be started.
  EXPECT_EQ(failed, base::IoResult<int>(1));
  std::vector<std::string> missing_argv{"tarnix-no-such-program"};
  auto missing = co_await run_fixed_command(std::move(missing_argv));
  EXPECT_FALSE(missing.has_value());
  // EXPECT_FALSE does not stop the coroutine, so error() is read only when there is one.
  if (!missing) {
    EXPECT_EQ(missing.error().kind(), base::IoKind::NotFound);
  }
}

TEST(AdapterSettingsTest, FixedCommandsRunWithoutAShell) {
  base::testing::run_async([] { return run_commands(); }, 1);
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
