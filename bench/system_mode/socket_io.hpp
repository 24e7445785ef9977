#pragma once

// Blocking send and receive on a connected socket whose 30 s time-outs
// (SO_SNDTIMEO, SO_RCVTIMEO) become errors, so a stuck peer cannot hang a
// benchmark run.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace tarnix::bench {

std::expected<void, std::string> send_all(int fd, std::span<const unsigned char> data);
// 0 means the peer's end of stream.
std::expected<std::size_t, std::string> recv_some(int fd, std::span<unsigned char> buf);

}  // namespace tarnix::bench
