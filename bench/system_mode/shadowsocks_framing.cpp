/*
 * Prepares the settings for one Shadowsocks server and carries a connection's bytes through the
 * sealing and opening codec. Writes pass from write_all to send_sealed, which seals and sends in
 * turn; reads loop in read_some until there is plaintext, and hand_out copies it to the caller.
 * Both directions share request_target_: whichever call comes first, a write or a read, sends the
 * target's address and clears it.
 */
#include "shadowsocks_framing.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstring>

#include "crypto/kdf.hpp"
#include "socket_io.hpp"

namespace tarnix::bench {
namespace {

namespace ss = core::shadowsocks;

// The IPv4 constructor takes a number in host order, hence ntohl, while the IPv6 one takes the 16
// bytes as they lie in the sockaddr. A family other than AF_INET is read as IPv6.
core::Address address_of(const Endpoint& endpoint) {
  if (endpoint.family() == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(endpoint.addr);
    return core::Address::ip(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)),
                             ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(endpoint.addr);
  boost::asio::ip::address_v6::bytes_type ip{};
  std::memcpy(ip.data(), &a.sin6_addr, ip.size());
  return core::Address::ip(boost::asio::ip::address_v6(ip), ntohs(a.sin6_port));
}

}  // namespace

std::expected<ShadowsocksServer, std::string> make_shadowsocks_server(const Endpoint& server,
                                                                      const Endpoint& target,
                                                                      std::string_view method,
                                                                      std::string_view password) {
  using M = core::ShadowsocksMethod;
  const auto found = core::lookup_method(method);
  if (!found ||
      (*found != M::Aes128Gcm && *found != M::Aes256Gcm && *found != M::Chacha20IetfPoly1305)) {
    return std::unexpected(fmt::format(
        "--method wants aes-128-gcm, aes-256-gcm or chacha20-ietf-poly1305, not {:?}", method));
  }
  // The key length follows the method: 16 bytes for aes-128-gcm, 32 for the other two.
  return ShadowsocksServer{server, *found,
                           crypto::bytes_to_key_md5(password, core::key_len(*found)),
                           address_of(target)};
}

// Each connection gets its own random salt. The target is kept as a pointer into `server`, which
// must therefore outlive this object at least until the request is built.
ShadowsocksFraming::ShadowsocksFraming(const ShadowsocksServer& server)
    : encoder_(server.method, server.key.view(), ss::random_salt(server.method), {},
               ss::system_unix_time),
      decoder_(server.method, server.key.view(), ss::system_unix_time),
      request_target_(&server.target) {}

std::expected<void, std::string> ShadowsocksFraming::write_all(
    int fd, std::span<const unsigned char> data) {
  if (request_target_ == nullptr) return send_sealed(fd, data);
  // The first chunk carries the target's address and the first bytes, as
  // clients send them.
  auto request = ss::build_shadowsocks_request_header(encoder_.method(), *request_target_, data, 0);
  if (!request) return std::unexpected("shadowsocks request: " + request.error().display());
  // Cleared before sending, so the address is not put into the stream a second time even if this
  // send fails.
  request_target_ = nullptr;
  return send_sealed(fd, *request);
}

std::expected<void, std::string> ShadowsocksFraming::send_sealed(int fd, base::ByteSpan plain) {
  // Each round seals the largest batch the encoder takes (three full chunks)
  // and writes it in one call; nothing is sealed for no bytes, as an empty
  // chunk would stall the server.
  while (!plain.empty()) {
    plain = plain.subspan(encoder_.seal(plain));
    const base::ByteSpan out = encoder_.pending();
    if (auto sent = send_all(fd, out); !sent) return sent;
    encoder_.consume(out.size());
  }
  return {};
}

std::size_t ShadowsocksFraming::hand_out(std::span<unsigned char> buf) {
  // Every chunk already read that fits goes out in this one call.
  std::size_t n = 0;
  while (n < buf.size()) {
    const base::ByteSpan plain = decoder_.plaintext();
    if (plain.empty()) {
      // A failure stays in the decoder and ends the next call.
      if (!decoder_.open_buffered() || decoder_.plaintext().empty()) break;
      continue;
    }
    // With room for 10 bytes and chunks of 4 and 20, the first round takes 4 and the second 6; the
    // other 14 stay in the decoder for the next call.
    const std::size_t take = std::min(plain.size(), buf.size() - n);
    std::memcpy(buf.data() + n, plain.data(), take);
    decoder_.consume(take);
    n += take;
  }
  return n;
}

std::expected<std::size_t, std::string> ShadowsocksFraming::read_some(
    int fd, std::span<unsigned char> buf) {
  // An empty buffer also gives 0, so a caller that takes 0 as the end must offer at least one
  // byte.
  if (buf.empty()) return 0;
  if (request_target_ != nullptr) {
    if (auto sent = write_all(fd, {}); !sent) return std::unexpected(sent.error());
  }
  for (;;) {
    if (!decoder_.plaintext().empty()) return hand_out(buf);
    if (auto opened = decoder_.open_buffered(); !opened) {
      return std::unexpected("shadowsocks: " + opened.error().display());
    }
    if (!decoder_.plaintext().empty()) continue;
    const base::MutableByteSpan space = decoder_.input_space();
    // A recv into an empty span would return 0 and pass for the end of the stream.
    if (space.empty()) return std::unexpected(std::string("shadowsocks: no room to read"));
    auto got = recv_some(fd, space);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      // The end of the TCP stream counts as a proper end just when the decoder is between chunks;
      // otherwise data was cut off.
      if (decoder_.clean_end()) return 0;
      return std::unexpected(
          std::string("read: the server's stream ended before its salt or inside a chunk"));
    }
    if (auto opened = decoder_.commit(*got); !opened) {
      return std::unexpected("shadowsocks: " + opened.error().display());
    }
  }
}

}  // namespace tarnix::bench
