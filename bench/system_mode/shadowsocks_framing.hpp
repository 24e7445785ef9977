#pragma once

// A load connection that speaks Shadowsocks (AEAD family) to the server
// itself, as a client would, with no SOCKS client in between: what the
// connection writes is sealed into chunks behind a random salt, what it reads
// is opened from the server's chunks. The target's address goes out in front
// of the first bytes written, in the same chunk; a read before any write
// sends it alone. The framing is the client's own codec (tcp_codec.hpp).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/address.hpp"
#include "core/outbound/shadowsocks/tcp_codec.hpp"
#include "core/outbound/shadowsocks_method.hpp"
#include "crypto/secret.hpp"
#include "endpoint.hpp"

namespace tarnix::bench {

// Where and how to reach the server, shared by every connection of a test.
struct ShadowsocksServer {
  Endpoint server;
  core::ShadowsocksMethod method;
  crypto::SecretBytes key;
  core::Address target;  // the origin, as the request names it
};

// aes-128-gcm, aes-256-gcm or chacha20-ietf-poly1305, the key derived from
// the password as those methods do.
std::expected<ShadowsocksServer, std::string> make_shadowsocks_server(const Endpoint& server,
                                                                      const Endpoint& target,
                                                                      std::string_view method,
                                                                      std::string_view password);

// The codec state of one connection; the caller owns the socket.
class ShadowsocksFraming {
 public:
  explicit ShadowsocksFraming(const ShadowsocksServer& server);

  std::expected<void, std::string> write_all(int fd, std::span<const unsigned char> data);
  // 0 means the server's end of stream at a chunk boundary.
  std::expected<std::size_t, std::string> read_some(int fd, std::span<unsigned char> buf);

 private:
  std::expected<void, std::string> send_sealed(int fd, base::ByteSpan plain);
  std::size_t hand_out(std::span<unsigned char> buf);

  core::shadowsocks::TcpEncoder encoder_;
  core::shadowsocks::TcpDecoder decoder_;
  const core::Address* request_target_;  // null once the request went out
};

}  // namespace tarnix::bench
