// ShadowsocksStream: the client side of a Shadowsocks TCP connection (AEAD
// and 2022 families) as a ByteStream over a transport it owns (a relay
// stream, the HTTP obfuscation stream, a ShadowTLS stream, any ByteStream).
// The first write carries the salt, the identity headers, the 2022 fixed
// header and the request header with the target; reads open the server's
// chunks, and for the 2022 family check that the server echoed this
// connection's salt.
//
// Errors: protocol failures are I/O errors of kind Other with the texts of
// TcpError; a transport that ends inside a unit (or before the AEAD salt) is
// "early eof" (UnexpectedEof); a transport write that takes nothing is also
// UnexpectedEof; other transport failures pass through unchanged. After an
// error (or a cancelled operation) the stream is of no further use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/outbound/shadowsocks/tcp_codec.hpp"

namespace tarnix::core::shadowsocks {

struct TcpStreamOptions {
  UnixTime unix_time = system_unix_time;
  // The connection's salt; empty draws a fresh one from the secure random
  // generator (tests fix it to script the wire).
  base::Bytes salt;
  // The 2022 padding of an empty first write; unset draws it
  // (shadowsocks_padding_len).
  std::optional<std::size_t> padding_len;
};

class ShadowsocksStream final : public base::ByteStream {
 public:
  ShadowsocksStream(std::unique_ptr<base::ByteStream> transport, const ShadowsocksParams& params,
                    Address target, TcpStreamOptions options = {});
  ShadowsocksStream(ShadowsocksStream&&) noexcept = default;
  ShadowsocksStream& operator=(ShadowsocksStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  // data may be empty: the first write then sends the salt, the headers and
  // the request header without payload and reports 0; a later empty write
  // sends nothing and reports 0.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // The salt this connection sent.
  base::ByteSpan salt() const { return encoder_.salt(); }
  ShadowsocksMethod method() const { return encoder_.method(); }
  base::ByteStream& transport() { return *transport_; }

 private:
  // Writes the encoder's pending bytes out completely.
  boost::asio::awaitable<base::IoResult<void>> drain();

  std::unique_ptr<base::ByteStream> transport_;
  TcpEncoder encoder_;
  TcpDecoder decoder_;
  std::optional<Address> target_;  // until the request header went out
  std::optional<std::size_t> padding_len_;
  bool salt_checked_;
};

// A connection's stream with a fresh salt (make_shadowsocks_cipher). Writes
// nothing yet.
std::unique_ptr<ShadowsocksStream> make_shadowsocks_stream(
    std::unique_ptr<base::ByteStream> transport, const ShadowsocksParams& params, Address target,
    TcpStreamOptions options = {});

}  // namespace tarnix::core::shadowsocks
