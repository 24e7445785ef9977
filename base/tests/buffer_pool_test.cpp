#include "base/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace tarnix::base {
namespace {

TEST(PooledBuffer, LendsTheAskedSizeWholeAndWritableAcrossSizeClasses) {
  // Class edges and a size beyond the largest class (a plain allocation).
  for (const std::size_t size : {1u, 4096u, 4097u, 65536u, 131072u, 131073u, 300000u}) {
    SCOPED_TRACE(size);
    PooledBuffer buffer(size);
    ASSERT_FALSE(buffer.empty());
    EXPECT_EQ(buffer.size(), size);
    std::memset(buffer.data(), 0xA5, size);  // the whole size is ours (ASan checks)
    EXPECT_EQ(buffer.span().back(), 0xA5);
  }
}

TEST(PooledBuffer, MovesOwnershipAndGivesBackOnce) {
  std::vector<PooledBuffer> held;
  for (int i = 0; i < 20; ++i) {  // more than a thread keeps of one size
    PooledBuffer b(16384);
    b.data()[0] = static_cast<std::uint8_t>(i);
    held.push_back(std::move(b));
    EXPECT_TRUE(b.empty());
  }
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(held[static_cast<std::size_t>(i)].data()[0], i);

  PooledBuffer target(4096);
  target = std::move(held.front());  // the old block goes back first
  EXPECT_EQ(target.size(), 16384u);
  target.reset();
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.size(), 0u);
  held.clear();
  // Blocks given back are lent again, whole.
  PooledBuffer again(16384);
  std::memset(again.data(), 0, again.size());
}

}  // namespace
}  // namespace tarnix::base
