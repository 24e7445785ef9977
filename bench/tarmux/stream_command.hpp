// What the benchmark asks of the server on each stream (a tarmux stream or a
// plain TCP connection alike): the stream's first byte names the job.
//
//   'U'              sink: the server reads to the end, then ends its side
//   'D' u64 BE n     source: the server sends n bytes, then ends its side
//   'E'              echo: the server sends back every later byte, then ends
//                    its side after the client's end
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnix::bench {

inline constexpr std::uint8_t kSink = 'U';
inline constexpr std::uint8_t kSource = 'D';
inline constexpr std::uint8_t kEcho = 'E';
inline constexpr std::size_t kSourceCommandSize = 9;

// Bytes of the command that starts with `first`.
inline std::size_t command_size(std::uint8_t first) {
  return first == kSource ? kSourceCommandSize : 1;
}

inline std::uint64_t source_length(const std::uint8_t* command) {
  std::uint64_t n = 0;
  for (int i = 1; i < 9; ++i)
    n = (n << 8) | command[i];
  return n;
}

}  // namespace tarnix::bench
