// The TLS layer of a relay chain: our TLS client over an already connected
// inner stream, checked against the web-PKI roots, with the configured server
// name and ALPN list and, when asked for, the service's client identity.
//
// Every connect builds its own configuration, so no relay connection ever
// resumes a session. Only the default crypto provider and the client identity
// live for the whole process.
//
// Failures are I/O errors of kind Other carrying an OutboundError:
//   inner stream failed                      its error, unchanged
//   client identity unusable                 "tls inner err:client cert setup failed: {}"
//   sni neither a DNS name nor an address    "not support protocal:invalid SNI"
//   handshake failed                         "tls inner err:TLS handshake failed: {}"
// The inner stream is closed after any failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/config/relay_config.hpp"
#include "core/error/outbound_error.hpp"
#include "tls/async/client_stream.hpp"
#include "tls/client/config.hpp"
#include "tls/client/config_builder.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/provider/server_cert_verifier.hpp"
#include "tls/provider/signing_key.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::core::relay {

// The client certificate chain (end entity first) and its private key.
struct ClientIdentity {
  tls::CertificateChain chain;
  tls::PrivateKeyDer key;
};

// A fresh copy of the service's client identity (read once per process from
// its settings), or why there is none ("no client identity configured" when
// it is not set up).
std::expected<ClientIdentity, std::string> load_client_identity();

// The roots a relay's server certificate must chain to: the web-PKI set, a
// copy per call.
tls::RootCertStore relay_trust_anchors();

// The server name of a TLS or REALITY layer: an IPv4 or IPv6 address literal,
// or a DNS name the TLS client accepts; anything else (empty included) is
// NotSupportProtocal "invalid SNI".
std::expected<tls::ServerName, OutboundError> relay_server_name(std::string_view sni);

// The last builder step of a layer's configuration: with `use_client_cert`
// the identity of load_client_identity (failure: TlsErr "client cert setup
// failed: {}" with the TLS or identity error text), otherwise no client
// certificate is ever offered.
std::expected<tls::TlsClientConfig, OutboundError> finish_relay_tls_config(
    tls::TlsConfigBuilderWithVerifier builder, bool use_client_cert);

// The TLS layer's client configuration: the process-default provider (TLS 1.3
// and 1.2), the web-PKI verifier over relay_trust_anchors, the client
// identity when asked for, and `alpn` offered in order (empty: no ALPN
// extension). Also used by the QUIC users of the layer with their own ALPN.
std::expected<std::shared_ptr<const tls::TlsClientConfig>, OutboundError> build_tls_client_config(
    std::vector<std::string> alpn, bool use_client_cert);

// The settings of one TLS layer, copied out of its record.
struct TlsLayerSettings {
  std::string sni;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
};

template <class Leaf>
TlsLayerSettings tls_layer_settings(const config::TlsLayer<Leaf>& layer) {
  return {layer.sni, layer.alpn, layer.use_client_cert};
}

// Runs the handshake over `inner` (or returns the inner layer's error) and
// hands back the TLS stream, which owns the inner stream. The configuration
// is built before the name is read, so a client-certificate failure wins over
// a bad name; nothing is sent on the inner stream before both passed.
boost::asio::awaitable<base::IoResult<std::unique_ptr<tls::TlsClientStream>>> connect_tls_layer(
    base::IoResult<std::unique_ptr<base::ByteStream>> inner, TlsLayerSettings settings);

}  // namespace tarnix::core::relay
