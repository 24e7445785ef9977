/*
 * Exercises the two-way mapping between names and fake addresses: allocation order, expiry,
 * wrap-around, network membership and eviction. The expected addresses depend on the exact
 * sequence of earlier lookups, since every new name takes the next address of one running counter.
 * Expiry is driven by a manual clock, so no test waits.
 */
#include "core/app/fake_dns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::core::app {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

ip::address v4(const char* text) {
  return ip::make_address(text);
}

TEST(FakeDns, HandsOutAddressesInOrderAndMapsThemBack) {
  auto clock = std::make_shared<base::ManualClock>();
  FakeDns fake(clock);
  EXPECT_EQ(*fake.fake_ip_for_domain("a.test"), v4("198.18.0.1"));
  EXPECT_EQ(*fake.fake_ip_for_domain("b.test"), v4("198.18.0.2"));
  EXPECT_EQ(*fake.fake_ip_for_domain("A.test"), v4("198.18.0.3"));  // case matters
  EXPECT_EQ(*fake.fake_ip_for_domain("a.test"), v4("198.18.0.1"));
  EXPECT_EQ(fake.fake_ip_reverse_lookup(v4("198.18.0.2")), "b.test");
  EXPECT_EQ(fake.fake_ip_reverse_lookup(v4("198.18.0.9")), std::nullopt);

  // A name queried again and again keeps its address; the reverse entry,
  // not read meanwhile, is forgotten an hour after its insert.
  for (int i = 0; i < 4; ++i) {
    // Each step stays below the hour and renews the name's entry, yet the four add up to 4000 s,
    // which is past the 3600 s life of the unread reverse entry.
    clock->advance(1000s);
    EXPECT_EQ(*fake.fake_ip_for_domain("b.test"), v4("198.18.0.2"));
  }
  EXPECT_EQ(fake.fake_ip_reverse_lookup(v4("198.18.0.2")), std::nullopt);

  // After more than an hour of silence a name gets the next address.
  clock->advance(3601s);
  // a.test had .1, but .1 to .3 are already handed out and the counter does not go back, so it now
  // gets .4.
  EXPECT_EQ(*fake.fake_ip_for_domain("a.test"), v4("198.18.0.4"));
}

TEST(FakeDns, WrapsAroundAfterThePoolAndNewestNameWins) {
  FakeDns fake;
  // 65,534 host addresses, 198.18.0.1 to 198.18.255.254.
  ip::address last;
  for (int i = 0; i < 65534; ++i)
    last = *fake.fake_ip_for_domain(std::to_string(i));
  EXPECT_EQ(last, v4("198.18.255.254"));
  EXPECT_EQ(*fake.fake_ip_for_domain("wrapped.test"), v4("198.18.0.1"));
  // Name "0" held this address first; reuse replaces its reverse entry.
  EXPECT_EQ(fake.fake_ip_reverse_lookup(v4("198.18.0.1")), "wrapped.test");
}

TEST(FakeDns, RecognisesTheFakeNetworks) {
  FakeDns fake;
  const std::pair<const char*, bool> cases[] = {
      {"198.18.0.0", true},   {"198.18.255.255", true},  {"198.18.77.3", true},
      {"198.19.0.1", false},  {"198.17.255.255", false}, {"fc00::1", true},
      {"fcff:ffff::1", true}, {"fd00::1", false},        {"::ffff:198.18.0.1", false},
  };
  for (auto [text, fake_ip] : cases)
    EXPECT_EQ(fake.is_fake_ip(v4(text)), fake_ip) << text;
}

TEST(FakeDns, EvictsTheLeastRecentlyUsedNameWhenFull) {
  FakeDns fake;
  for (std::size_t i = 0; i < kFakeDnsCapacity; ++i) {
    (void)fake.fake_ip_for_domain("n" + std::to_string(i));
  }
  (void)fake.fake_ip_for_domain("n0");  // refreshed: n1 is now the oldest
  (void)fake.fake_ip_for_domain("new.test");
  EXPECT_EQ(*fake.fake_ip_for_domain("n0"), v4("198.18.0.1"));
  auto n1 = *fake.fake_ip_for_domain("n1");
  EXPECT_EQ(n1.to_v4().to_uint(), v4("198.18.0.1").to_v4().to_uint() + kFakeDnsCapacity + 1);
}

}  // namespace
}  // namespace tarnix::core::app
