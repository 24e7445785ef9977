// Until ServerHello and HelloRetryRequest processing lands, the waiting
// states refuse every message.
#include "tls/handshake/hello_states.hpp"

namespace tarnix::tls {

HandshakeState::Next AwaitServerHello::handle_message(Box, HandshakeContext&, TlsMessage) {
  return std::unexpected(TlsError::general("ServerHello processing is not built yet"));
}

HandshakeState::Next AwaitServerHelloOrRetry::handle_message(Box, HandshakeContext&, TlsMessage) {
  return std::unexpected(TlsError::general("ServerHello processing is not built yet"));
}

}  // namespace tarnix::tls
