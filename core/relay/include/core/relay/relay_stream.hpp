// The connected relay stream that every proxy protocol talks through, held by
// value. Each kind of relay layer is one variant; every operation forwards to
// the variant's own stream, nothing is buffered or counted here.
//
//   Leaf   a LeafStream: RelayConfig tcp and tarwan
//   Tls    a TLS client stream over the inner stream: RelayConfig tls and
//          reality (a REALITY connection is an ordinary TLS stream once its
//          handshake is done); its local address is the leaf's
//   Tarmux a stream inside a tarmux session with a share of that session, so
//          the session lives at least as long as the stream; it has no
//          local address of its own, and its flush completes at once
//   Xhttp  an XHTTP session (its HTTP/2 connection lives while the session
//          or its uploads need it); no local address of its own
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <variant>

#include "base/byte_stream.hpp"
#include "core/relay/leaf_stream.hpp"
#include "core/relay/tarmux/tarmux_session.hpp"
#include "core/relay/tarmux/tarmux_stream.hpp"
#include "core/relay/xhttp/xhttp_stream.hpp"
#include "tls/async/client_stream.hpp"

namespace tarnix::core::relay {

// One stream of a tarmux session and a share of the session's handle.
struct TarmuxChannel {
  tarmux::TarmuxStream stream;
  tarmux::TarmuxSessionRef session;
};

class RelayStream final : public base::ByteStream {
 public:
  using Leaf = LeafStream;
  // The TLS stream cannot move, so it is held by pointer.
  using Tls = std::unique_ptr<tls::TlsClientStream>;
  using Tarmux = TarmuxChannel;
  using Xhttp = std::unique_ptr<xhttp::XhttpStream>;
  using Variant = std::variant<Leaf, Tls, Tarmux, Xhttp>;

  explicit RelayStream(Leaf leaf) : value_(std::move(leaf)) {}
  explicit RelayStream(Tls tls) : value_(std::move(tls)) {}
  explicit RelayStream(Tarmux tarmux) : value_(std::move(tarmux)) {}
  explicit RelayStream(Xhttp xhttp) : value_(std::move(xhttp)) {}
  RelayStream(RelayStream&&) noexcept = default;
  RelayStream& operator=(RelayStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  // The leaf socket's local address (relay_stream_local_addr); a Tarmux
  // stream fails with kind Unsupported, "no local_addr for a pooled tarmux
  // session", an Xhttp stream with "no local_addr for a pooled xhttp
  // connection".
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

 private:
  base::ByteStream& inner();

  Variant value_;
};

base::IoResult<boost::asio::ip::tcp::endpoint> relay_stream_local_addr(const RelayStream& stream);

}  // namespace tarnix::core::relay
