// Placeholder until the TLS 1.2 continuation lands.
#include "tls/handshake/tls12_states.hpp"

namespace tarnix::tls {

HandshakeState::Next continue_tls12_handshake(Tls12ServerHelloInput, HandshakeContext&) {
  return std::unexpected(TlsError::general("TLS 1.2 is not supported yet"));
}

}  // namespace tarnix::tls
