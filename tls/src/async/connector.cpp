/*
 * Opens a client TLS connection over a byte stream the caller hands in. The connection is started
 * first, which does not touch the transport; then either the handshake is run to its end or, with
 * early data, the stream is returned ahead of it. On failure the transport travels back to the
 * caller inside the error.
 */
#include "tls/async/connector.hpp"

#include <utility>
#include <vector>

#include "transport_io.hpp"

namespace tarnix::tls {

namespace {

boost::asio::awaitable<TlsConnectResult> connect(TlsConnector connector, ServerName server_name,
                                                 std::unique_ptr<base::ByteStream> transport,
                                                 std::unique_ptr<SessionIdHook> hook) {
  // Each connection gets its own copy of the protocol list.
  std::vector<Bytes> alpn = connector.config->alpn_list;
  auto started = tls_client_connection_start(connector.config, std::move(server_name),
                                             client_extensions_from_alpn(std::move(alpn)),
                                             TransportProtocol::Tcp, std::move(hook));
  if (!started)
    co_return std::unexpected(TlsConnectFailure{
        async_io::tls_io_error(base::IoKind::Other, started.error()), std::move(transport)});

  // Both the connector's switch and this connection's own state must allow early data. The stream
  // is then returned in its Early state without any handshake I/O having been done here.
  const bool early = connector.early_data_enabled && started->data().early_data.is_enabled();
  if (early)
    co_return std::make_unique<TlsClientStream>(std::move(transport), std::move(*started),
                                                TlsStreamState::Early);

  auto done = co_await async_io::complete_handshake(*transport, started->core());
  if (!done) co_return std::unexpected(TlsConnectFailure{done.error(), std::move(transport)});
  co_return std::make_unique<TlsClientStream>(std::move(transport), std::move(*started));
}

}  // namespace

boost::asio::awaitable<TlsConnectResult> tls_connect(TlsConnector connector, ServerName server_name,
                                                     std::unique_ptr<base::ByteStream> transport) {
  // Not a coroutine itself: the arguments are moved into connect's by-value parameters, so its
  // frame owns them while it is suspended.
  return connect(std::move(connector), std::move(server_name), std::move(transport), nullptr);
}

boost::asio::awaitable<TlsConnectResult> tls_connect_with_hook(
    TlsConnector connector, ServerName server_name, std::unique_ptr<base::ByteStream> transport,
    std::unique_ptr<SessionIdHook> hook) {
  return connect(std::move(connector), std::move(server_name), std::move(transport),
                 std::move(hook));
}

}  // namespace tarnix::tls
