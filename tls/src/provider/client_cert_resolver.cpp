/*
 * Renders certificates and their private keys as debug text: each certificate as the lowercase hex
 * of its DER bytes, the key through its own debug(), and a null key as None.
 */
#include "tls/provider/client_cert_resolver.hpp"

#include <fmt/format.h>

namespace tarnix::tls {

std::string CertifiedKey::debug() const {
  std::string chain;
  for (const auto& der : cert) {
    if (!chain.empty()) chain += ", ";
    chain += "CertificateDer(0x";
    for (auto b : der.view())
      chain += fmt::format("{:02x}", b);
    chain += ")";
  }
  return fmt::format("CertifiedKey {{ cert: [{}], key: {} }}", chain,
                     key ? key->debug() : std::string("None"));
}

std::string SingleCertAndKey::debug() const {
  return fmt::format("SingleCertAndKey({})", key_ ? key_->debug() : std::string("None"));
}

}  // namespace tarnix::tls
