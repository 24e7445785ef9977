#include "base/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::base {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

TEST(LruCache, ExpiresAfterIdleTimeAndEvictsTheLeastRecentlyUsed) {
  LruCache<std::string, int> cache(2, 30s);
  const TP t0{};
  cache.put("a", 1, t0);
  cache.put("b", 2, t0 + 1s);
  ASSERT_NE(cache.get("a", t0 + 30s), nullptr);  // 30 s idle: still live, and refreshed
  EXPECT_NE(cache.get("a", t0 + 60s), nullptr);
  EXPECT_EQ(cache.get("b", t0 + 32s), nullptr);  // 31 s idle: gone
  EXPECT_EQ(cache.size(), 1u);

  cache.put("b", 2, t0 + 61s);
  cache.get("a", t0 + 62s);
  cache.put("c", 3, t0 + 63s);  // full: "b" is the least recently used
  EXPECT_EQ(cache.get("b", t0 + 63s), nullptr);
  EXPECT_EQ(*cache.get("a", t0 + 63s), 1);
  EXPECT_EQ(*cache.get("c", t0 + 63s), 3);

  cache.put("d", 4, t0 + 70s);  // pushes out "a"
  cache.purge_expired(t0 + 94s);  // "c" idle 31 s: gone; "d" idle 24 s: kept
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.get("d", t0 + 94s), 4);
}

}  // namespace
}  // namespace tarnix::base
