// A client connection from its start: the first ClientHello is built and
// queued by the time it exists, and the state that waits for the server's
// answer is installed.
#pragma once

#include <expected>
#include <memory>

#include "tls/client/config.hpp"
#include "tls/client/connection_data.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/handshake/hello_states.hpp"
#include "tls/provider/reality_group.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/connection_core.hpp"

namespace tarnix::tls {

struct ClientStartInput {
  std::shared_ptr<const TlsClientConfig> config;
  ServerName server_name;
  ClientExtensionInput extension_input;
  // Called (over TCP only) for the first hello's session id, then released.
  std::unique_ptr<SessionIdHook> hook;
};

// Sets the common state up for the configuration, chooses what the first
// hello offers, and emits it. The common state's transport protocol must be
// set already. The hook is released whatever the outcome; on failure nothing
// is queued.
std::expected<HandshakeState::Box, TlsError> start_client_handshake(ClientStartInput input,
                                                                    HandshakeContext& cx);

// One client connection: its core (records, common state, current handshake
// state), the data its handshake states share, and its configuration.
class TlsClientConnection {
 public:
  TlsClientConnection(TlsClientConnection&&) = default;
  TlsClientConnection& operator=(TlsClientConnection&&) = default;

  TlsConnectionCore& core() { return core_; }
  const TlsConnectionCore& core() const { return core_; }
  ClientConnectionData& data() { return *data_; }
  const ClientConnectionData& data() const { return *data_; }
  const std::shared_ptr<const TlsClientConfig>& config() const { return config_; }

 private:
  friend std::expected<TlsClientConnection, TlsError> tls_client_connection_start(
      std::shared_ptr<const TlsClientConfig>, ServerName, ClientExtensionInput, TransportProtocol,
      std::unique_ptr<SessionIdHook>);
  TlsClientConnection(std::shared_ptr<const TlsClientConfig> config, TransportProtocol protocol);

  std::shared_ptr<const TlsClientConfig> config_;
  // Kept apart so that the core's pointer to it survives moves.
  std::unique_ptr<ClientConnectionData> data_;
  TlsConnectionCore core_;
};

// A connection to `server_name` whose first ClientHello is queued in the
// core's outgoing records (nothing is written anywhere yet), waiting for the
// server's answer. The hook, when given, is released before this returns.
std::expected<TlsClientConnection, TlsError> tls_client_connection_start(
    std::shared_ptr<const TlsClientConfig> config, ServerName server_name,
    ClientExtensionInput extension_input, TransportProtocol protocol,
    std::unique_ptr<SessionIdHook> hook = nullptr);

}  // namespace tarnix::tls
