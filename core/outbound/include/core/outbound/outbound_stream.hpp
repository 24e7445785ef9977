// The proxied TCP stream of one connection through the active outbound, held
// by value: one variant per protocol stack, each owning everything below it
// (dropping the stream closes the protocol layer, the relay and the leaf).
// Every operation selects the variant and forwards to its stream; nothing is
// buffered or counted here.
//
//   Plain                 a RelayStream after the SOCKS5 handshake
//   Shadowsocks           a ShadowsocksStream over a RelayStream
//   ShadowsocksObfsHttp   a ShadowsocksStream over an ObfsHttpStream over a
//                         RelayStream
//   ShadowsocksShadowTls  a ShadowsocksStream over a ShadowTlsStream over a
//                         RelayStream
//   AnyTls                an AnyTlsStream over a RelayStream
//   Vless                 a VlessStream over a RelayStream; its local address
//                         is the SocketInfo the connect took from its slot
//
// The ShadowTLS, AnyTLS and VLESS stacks (ShadowsocksShadowTls, AnyTls, Vless,
// VlessH3, in that order after the three above) each add their variant here
// and their branch in connect_outbound_stream.
//
// Unlike other ByteStreams, write_some takes an empty span: it reaches the
// protocol layer. On the Shadowsocks variants an empty first write sends the
// salt, the identity headers and the request header with the target (behind
// the HTTP request head with the obfuscation) and reports 0, so the server
// opens its connection to the target before the client has said anything.
// On Vless an empty first write sends the request header and reports 0.
// Any other empty write sends nothing and reports 0.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <variant>

#include "base/byte_stream.hpp"
#include "core/outbound/anytls/anytls_stream.hpp"
#include "core/outbound/shadowsocks/tcp_stream.hpp"
#include "core/outbound/shadowtls/shadowtls_stream.hpp"
#include "core/outbound/vless/vless_stream.hpp"
#include "core/relay/relay_stream.hpp"

namespace tarnix::core {

class OutboundStream final : public base::ByteStream {
 public:
  struct Plain {
    relay::RelayStream stream;
  };
  // The stream's transport is the RelayStream.
  struct Shadowsocks {
    shadowsocks::ShadowsocksStream stream;
  };
  // The stream's transport is an ObfsHttpStream over the RelayStream.
  struct ShadowsocksObfsHttp {
    shadowsocks::ShadowsocksStream stream;
  };
  // The stream's transport is a ShadowTlsStream over the RelayStream.
  struct ShadowsocksShadowTls {
    shadowsocks::ShadowsocksStream stream;
  };
  // The stream owns the RelayStream.
  struct AnyTls {
    anytls::AnyTlsStream stream;
  };
  struct Vless {
    vless::VlessStream stream;
  };
  using Variant =
      std::variant<Plain, Shadowsocks, ShadowsocksObfsHttp, ShadowsocksShadowTls, AnyTls, Vless>;

  explicit OutboundStream(Variant value) : value_(std::move(value)) {}
  OutboundStream(OutboundStream&&) noexcept = default;
  OutboundStream& operator=(OutboundStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  // data may be empty (see above).
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  // The flush of the transport below the protocol layer.
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  // The shutdown of the RelayStream below the protocol layer.
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  // The leaf socket's local address.
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // Buffer sizes for copying through the stream: what one read should be
  // able to return and what one write seals at most. Shadowsocks: 131072 for
  // reads (several chunks' plaintext at once) and one write batch (114681,
  // seven whole chunks, for the AEAD methods; 65535, one chunk, for the 2022
  // methods); every other variant 4096 and 4096. The copy borrows its buffers
  // only while data flows, so these cost nothing on an idle connection.
  std::size_t read_size() const;
  std::size_t write_size() const;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

 private:
  base::ByteStream& inner();

  Variant value_;
};

}  // namespace tarnix::core
