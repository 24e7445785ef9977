// The service's client identity in the TLS client's form.

#include "core/relay/tls_layer.hpp"
#include "platform/builtin_identity.hpp"

namespace tarnix::core::relay {

std::expected<ClientIdentity, std::string> load_client_identity() {
  // The platform reads the chain and the key once per process and hands out
  // copies.
  auto identity = platform::builtin_client_cert();
  if (!identity) return std::unexpected(std::move(identity.error()));
  ClientIdentity result;
  result.chain.reserve(identity->chain.size());
  for (auto& der : identity->chain)
    result.chain.push_back(tls::OpaqueBytes::owned(std::move(der)));
  result.key = tls::private_key_der(std::move(identity->key));
  return result;
}

}  // namespace tarnix::core::relay
