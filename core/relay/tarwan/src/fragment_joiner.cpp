/*
 * Joins packets that arrive as two halves: the half that comes first waits in halves_ until its
 * partner arrives, it grows too old or it is pushed out.
 */
#include "core/relay/tarwan/fragment_joiner.hpp"

#include <algorithm>

namespace tarnix::core::tarwan {

std::optional<base::Bytes> FragmentJoiner::add(const FragmentMessage& half, time_point now) {
  std::erase_if(halves_, [&](const Half& p) { return now - p.arrival >= kMaxAge; });

  const auto match =
      std::find_if(halves_.begin(), halves_.end(), [&](const Half& p) { return p.id == half.id; });
  if (match == halves_.end()) {
    // The first place is given up. That need not be the oldest half, because a join can move the
    // last one forward.
    if (halves_.size() == kMaxWaiting) halves_.erase(halves_.begin());
    halves_.push_back(
        {base::Bytes(half.bytes.begin(), half.bytes.end()), now, half.id, half.second});
    return std::nullopt;
  }
  Half stored = std::move(*match);
  // The list's last half takes the freed place.
  if (match + 1 != halves_.end()) *match = std::move(halves_.back());
  halves_.pop_back();

  base::Bytes joined;
  joined.reserve(stored.bytes.size() + half.bytes.size());
  // The stored half's flag alone decides the order, so either half may arrive first.
  if (stored.second) {
    joined.insert(joined.end(), half.bytes.begin(), half.bytes.end());
    joined.insert(joined.end(), stored.bytes.begin(), stored.bytes.end());
  } else {
    joined = std::move(stored.bytes);
    joined.insert(joined.end(), half.bytes.begin(), half.bytes.end());
  }
  return joined;
}

}  // namespace tarnix::core::tarwan
