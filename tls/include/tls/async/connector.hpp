// The asynchronous entry to the TLS client: a connection is started over an
// already connected transport and its handshake is driven to the end, giving
// a TlsClientStream, or an I/O error together with the transport back.
//
// Errors: a connection that cannot be started is kind Other; records that
// cannot be processed (a bad record, a received alert, a rejected
// certificate) are InvalidData, displayed as the TLS error ("received fatal
// alert: HandshakeFailure"); the transport ending first is UnexpectedEof
// "tls handshake eof"; a record write that takes nothing is WriteZero; the
// transport's own errors pass unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "base/byte_stream.hpp"
#include "tls/async/client_stream.hpp"
#include "tls/client/config.hpp"
#include "tls/codec/server_name.hpp"
#include "tls/provider/reality_group.hpp"

namespace tarnix::tls {

struct TlsConnector {
  std::shared_ptr<const TlsClientConfig> config;
  // Hand the stream back before the handshake ends when early data can be
  // sent; the handshake then completes on its first write, flush or
  // shutdown.
  bool early_data_enabled = false;
};

// A failed connect: the error and the transport, for the caller to reuse or
// drop.
struct TlsConnectFailure {
  base::IoError error;
  std::unique_ptr<base::ByteStream> transport;
};

using TlsConnectResult = std::expected<std::unique_ptr<TlsClientStream>, TlsConnectFailure>;

// Nothing touches the transport before the returned awaitable runs; a start
// failure then costs no I/O.
boost::asio::awaitable<TlsConnectResult> tls_connect(TlsConnector connector, ServerName server_name,
                                                     std::unique_ptr<base::ByteStream> transport);

// The same with a hook that computes the first hello's session id.
boost::asio::awaitable<TlsConnectResult> tls_connect_with_hook(
    TlsConnector connector, ServerName server_name, std::unique_ptr<base::ByteStream> transport,
    std::unique_ptr<SessionIdHook> hook);

}  // namespace tarnix::tls
