/*
 * Tells new packet ids from repeated and outdated ones, separately for each server session. A
 * session keeps its highest id and a bitset in which bit i stands for highest - i; accept() gets
 * the slot from session_for() and records the id it lets through.
 */
#include "core/outbound/shadowsocks/udp_replay_window.hpp"

namespace tarnix::core {

UdpReplayWindow::Session& UdpReplayWindow::session_for(std::uint64_t server_session) {
  Session* oldest = &sessions_[0];
  for (auto& s : sessions_) {
    if (s.used && s.id == server_session) return s;
    if (!s.used) {
      oldest = &s;
    } else if (oldest->used && s.last_use < oldest->last_use) {
      oldest = &s;
    }
  }
  // A session not tracked (new, or forgotten as least recently used) starts
  // an empty window.
  *oldest = Session{};
  oldest->id = server_session;
  return *oldest;
}

UdpReplayWindow::Verdict UdpReplayWindow::accept(std::uint64_t server_session,
                                                 std::uint64_t packet_id) {
  Session& s = session_for(server_session);
  s.last_use = ++uses_;
  if (!s.used) {
    s.used = true;
    s.highest = packet_id;
    s.seen.set(0);
    return Verdict::Accepted;
  }
  if (packet_id > s.highest) {
    const std::uint64_t ahead = packet_id - s.highest;
    if (ahead >= kWindow) {
      s.seen.reset();
    } else {
      // With highest 100 and new id 103, the shift by 3 moves the bit of 100 to place 3, and bit 0
      // then stands for 103.
      s.seen <<= static_cast<std::size_t>(ahead);
    }
    s.seen.set(0);
    s.highest = packet_id;
    return Verdict::Accepted;
  }
  const std::uint64_t behind = s.highest - packet_id;
  if (behind >= kWindow) return Verdict::TooOld;
  if (s.seen.test(static_cast<std::size_t>(behind))) return Verdict::Duplicate;
  s.seen.set(static_cast<std::size_t>(behind));
  return Verdict::Accepted;
}

}  // namespace tarnix::core
