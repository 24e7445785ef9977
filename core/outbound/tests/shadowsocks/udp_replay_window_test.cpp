/*
 * Drives the replay filter through a table of short packet histories, each a list of session,
 * packet id and expected verdict. One loop plays a history in order into a new UdpReplayWindow, so
 * a verdict can depend only on earlier packets of the same case. The cases cover both edges of the
 * window, large jumps, separate sessions, the dropping of old sessions and the ends of the id
 * range.
 */
#include "core/outbound/shadowsocks/udp_replay_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnix::core {
namespace {

using V = UdpReplayWindow::Verdict;
constexpr std::uint64_t W = UdpReplayWindow::kWindow;

struct Step {
  std::uint64_t session;
  std::uint64_t packet_id;
  V verdict;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// An id is too old once it trails the highest accepted id of its session by W or more: after W, id
// 1 trails by W - 1 and passes, while after W + 1 it trails by W and is refused.
TEST(UdpReplayWindow, Table) {
  const Case cases[] = {
      {"first packet of any id", {{1, 500, V::Accepted}}},
      {"duplicate", {{1, 1, V::Accepted}, {1, 1, V::Duplicate}}},
      {"out of order inside the window",
       {{1, 5, V::Accepted}, {1, 3, V::Accepted}, {1, 4, V::Accepted}, {1, 3, V::Duplicate}}},
      {"oldest id still in the window",
       {{1, W, V::Accepted}, {1, 1, V::Accepted}, {1, 1, V::Duplicate}}},
      {"one behind the window is too old", {{1, W + 1, V::Accepted}, {1, 1, V::TooOld}}},
      {"a jump far ahead forgets the old ids",
       {{1, 2, V::Accepted},
        {1, 2 + (1u << 20), V::Accepted},
        {1, 2, V::TooOld},
        {1, 1 + (1u << 20), V::Accepted}}},
      {"a jump of exactly the window keeps the highest",
       {{1, 10, V::Accepted},
        {1, 10 + W, V::Accepted},
        {1, 10 + W, V::Duplicate},
        {1, 11, V::Accepted},
        {1, 10, V::TooOld}}},
      {"a new server session starts its own window",
       {{1, 9, V::Accepted},
        {2, 1, V::Accepted},
        {2, 1, V::Duplicate},
        {1, 9, V::Duplicate},
        {1, 8, V::Accepted}}},
      {"the least recently used session is forgotten",
       {{1, 7, V::Accepted},
        {2, 1, V::Accepted},
        {3, 1, V::Accepted},
        {4, 1, V::Accepted},
        {5, 1, V::Accepted},
        {1, 7, V::Accepted},
        {5, 1, V::Duplicate}}},
      {"id 0 and the largest id",
       {{1, 0, V::Accepted},
        {1, 0, V::Duplicate},
        {1, UINT64_MAX, V::Accepted},
        {1, UINT64_MAX, V::Duplicate},
        {1, 0, V::TooOld}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpReplayWindow window;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(window.accept(c.steps[i].session, c.steps[i].packet_id), c.steps[i].verdict);
    }
  }
}

}  // namespace
}  // namespace tarnix::core
