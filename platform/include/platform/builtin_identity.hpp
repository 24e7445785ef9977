// The service's own client identity: a certificate chain with its private
// key, presented by the TLS and REALITY layers when a relay asks for a client
// certificate, and a further certificate list for the secure DNS set-up. Each
// is a file of the settings directory in the stored form (see
// crypto/stored_pem.hpp, scrambled with the build's identity byte):
// "client_chain", "client_key" and "dns_certs".
//
// Each item is loaded by its first reader, once per process even when several
// threads read at the same time, and never changes afterwards. Without the
// files the service has no client identity; a missing "dns_certs" is an empty
// list. A file that is refused or fails to load is logged once.
#pragma once

#include <expected>
#include <string>

#include "crypto/stored_pem.hpp"

namespace tarnix::platform {

struct ClientIdentity {
  crypto::CertList chain;
  crypto::PrivateKey key;
};

// The loaded items, shared for the life of the process.
const std::expected<crypto::CertList, std::string>& builtin_client_chain();
const std::expected<crypto::PrivateKey, std::string>& builtin_client_key();
const std::expected<crypto::CertList, std::string>& builtin_dns_certs();

// A copy of the chain and of its key, or why there is none ("no client
// identity configured" when the files are absent).
std::expected<ClientIdentity, std::string> builtin_client_cert();

}  // namespace tarnix::platform
