#pragma once

// The few bytes the load client and the origin agree on. After the connection
// (direct or through a SOCKS5 proxy) the client sends a 9-byte header: an op
// byte and an unsigned 64-bit big-endian count.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnix::bench {

inline constexpr char kOpDownload = 'D';  // the origin sends count bytes, then its FIN
inline constexpr char kOpUpload = 'U';    // the client sends count bytes, the origin answers 'K'
inline constexpr char kOpEcho = 'E';      // the origin echoes until EOF; count is ignored
inline constexpr char kUploadDone = 'K';
// Not an op: the first letter of an HTTP GET. The connection is then HTTP/1.1
// (the HTTP test); the header's bytes are the request's first nine.
inline constexpr char kHttpGet = 'G';

inline constexpr std::size_t kHeaderSize = 9;
// Bulk transfers move this much per system call on both sides, so that
// neither end spends its time in syscalls at tens of Gbit/s.
inline constexpr std::size_t kBulkChunk = 256 * 1024;

inline std::array<unsigned char, kHeaderSize> encode_header(char op, std::uint64_t count) {
  std::array<unsigned char, kHeaderSize> out{};
  out[0] = static_cast<unsigned char>(op);
  for (int i = 0; i < 8; ++i)
    out[1 + i] = static_cast<unsigned char>(count >> (56 - 8 * i));
  return out;
}

inline std::uint64_t decode_count(const std::array<unsigned char, kHeaderSize>& header) {
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i)
    count = (count << 8) | header[1 + i];
  return count;
}

}  // namespace tarnix::bench
