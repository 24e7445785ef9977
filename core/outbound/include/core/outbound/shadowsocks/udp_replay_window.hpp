// Replay protection for Shadowsocks 2022 packets from the server: each server
// session numbers its packets, and a packet id may be taken once. A sliding
// window of kWindow ids behind the highest id seen remembers which were taken;
// ids further behind are refused as too old. Several server sessions are
// tracked at once (the server may restart or renew its session while older
// packets are still in flight); the least recently used is forgotten first.
//
// Call accept only for packets that have been authenticated, so that a forged
// packet cannot move the window.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace tarnix::core {

class UdpReplayWindow {
 public:
  static constexpr std::uint64_t kWindow = 1024;
  static constexpr std::size_t kSessions = 4;

  enum class Verdict { Accepted, Duplicate, TooOld };

  // Records the id when accepted; changes nothing otherwise.
  Verdict accept(std::uint64_t server_session, std::uint64_t packet_id);

 private:
  struct Session {
    bool used = false;
    std::uint64_t id = 0;
    std::uint64_t highest = 0;
    std::uint64_t last_use = 0;
    // Bit i: packet id highest - i has been taken.
    std::bitset<kWindow> seen;
  };

  Session& session_for(std::uint64_t server_session);

  std::array<Session, kSessions> sessions_{};
  std::uint64_t uses_ = 0;
};

}  // namespace tarnix::core
