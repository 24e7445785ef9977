// The messages of the service pipe. The desktop side sends requests; the
// service answers with HelloReply and Result and pushes Event lines.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tarnix::ffi {

struct StartTun {
  std::string outbound;
  bool operator==(const StartTun&) const = default;
};
struct StartSystem {
  std::string outbound;
  bool operator==(const StartSystem&) const = default;
};
struct Ping {
  std::string items;  // outbound records joined by '|'
  bool operator==(const Ping&) const = default;
};
struct SetProxyPolicy {
  std::uint8_t mode = 0;
  bool operator==(const SetProxyPolicy&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
struct Event {
  std::string line;
  bool operator==(const Event&) const = default;
};
struct Hello {
  std::uint32_t version = 0;
  bool operator==(const Hello&) const = default;
};
struct HelloReply {
  std::uint32_t version = 0;
  bool operator==(const HelloReply&) const = default;
};
struct Setup {
  std::string env;
  std::string config;
  bool operator==(const Setup&) const = default;
};
struct Result {
  std::uint8_t kind = 0;
  std::int32_t code = 0;
  bool operator==(const Result&) const = default;
};

// The alternative's position is its index on the wire.
using AppMsg = std::variant<StartTun, StartSystem, Ping, SetProxyPolicy, Stop, Exit, Event, Hello,
                            HelloReply, Setup, Result>;

inline constexpr std::uint32_t kPipeVersion = 1;
inline constexpr std::uint8_t kResultSetup = 1;
inline constexpr std::uint8_t kResultStart = 2;

}  // namespace tarnix::ffi
