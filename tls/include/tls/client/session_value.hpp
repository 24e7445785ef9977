// What a finished handshake leaves behind for resuming the next one with the
// same server: a TLS 1.3 ticket with its PSK, or a TLS 1.2 session with its
// master secret. The secrets are wiped when a value is dropped. Both keep
// weak references to the verifier and the client-certificate resolver that
// were in force, so that a session is only offered by a configuration that
// would have made the same trust decisions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "tls/codec/hello_types.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/provider/client_cert_resolver.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/provider/server_cert_verifier.hpp"

namespace tarnix::tls {

using SharedCertificateChain = std::shared_ptr<const CertificateChain>;

// One TLS 1.3 NewSessionTicket, ready to be offered as a PSK. Taken from the
// store by the connection that offers it, so it is offered once.
struct Tls13SessionValue {
  const Tls13CipherSuite* suite = nullptr;
  SharedTicket ticket;
  crypto::SecretBytes psk;
  SharedCertificateChain server_cert_chain;
  std::weak_ptr<const ServerCertVerifier> server_cert_verifier;
  std::weak_ptr<const ClientCertResolver> client_cert_resolver;
  std::uint64_t received_at = 0;  // UNIX seconds
  std::uint32_t lifetime = 0;     // seconds; 0 never expires
  std::uint32_t age_add = 0;
  std::uint32_t max_early_data_size = 0;
  // The server's QUIC transport parameters, for QUIC connections only.
  std::optional<base::Bytes> quic_params;
};

// The latest TLS 1.2 session with a server. A copy shares the ticket and the
// chain and holds its own copy of the master secret.
struct Tls12SessionValue {
  const Tls12CipherSuite* suite = nullptr;
  SessionId session_id;
  bool extended_master_secret = false;
  SharedTicket ticket;  // empty (or null) when the server issued none
  crypto::SecretBytes master_secret;
  std::uint64_t made_at = 0;   // UNIX seconds
  std::uint32_t lifetime = 0;  // seconds; 0 never expires
  SharedCertificateChain server_cert_chain;
  std::weak_ptr<const ServerCertVerifier> server_cert_verifier;
  std::weak_ptr<const ClientCertResolver> client_cert_resolver;
};

}  // namespace tarnix::tls
