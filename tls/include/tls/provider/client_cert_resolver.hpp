// What a client configuration offers when the server asks for a client
// certificate, and where it logs secrets: the interfaces, and the objects the
// configurations use (no certificate, one fixed certificate, no key log).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/provider/signing_key.hpp"

namespace tarnix::tls {

// A certificate chain (end entity first, owned) with its private key.
struct CertifiedKey {
  CertificateChain cert;
  std::shared_ptr<const SigningKey> key;

  std::string debug() const;
};

class ClientCertResolver {
 public:
  virtual ~ClientCertResolver() = default;
  virtual std::string debug() const = 0;
  // The key to offer for a CertificateRequest, or nothing.
  virtual std::shared_ptr<const CertifiedKey> resolve(
      std::span<const base::Bytes> acceptable_issuers,
      std::span<const SignatureScheme> acceptable_schemes) const = 0;
  virtual bool only_raw_public_keys() const = 0;
  virtual bool has_certs() const = 0;
};

// Never offers a certificate: a CertificateRequest is answered with none.
class FailResolveClientCert final : public ClientCertResolver {
 public:
  std::string debug() const override { return "FailResolveClientCert"; }
  std::shared_ptr<const CertifiedKey> resolve(std::span<const base::Bytes>,
                                              std::span<const SignatureScheme>) const override {
    return nullptr;
  }
  bool only_raw_public_keys() const override { return false; }
  bool has_certs() const override { return false; }
};

// Always offers its one key, whatever the server asked for.
class SingleCertAndKey final : public ClientCertResolver {
 public:
  explicit SingleCertAndKey(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
  std::string debug() const override;
  std::shared_ptr<const CertifiedKey> resolve(std::span<const base::Bytes>,
                                              std::span<const SignatureScheme>) const override {
    return key_;
  }
  bool only_raw_public_keys() const override { return false; }
  bool has_certs() const override { return true; }

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

class KeyLog {
 public:
  virtual ~KeyLog() = default;
  virtual std::string debug() const = 0;
  virtual void log(std::string_view label, base::ByteSpan client_random,
                   base::ByteSpan secret) const = 0;
  virtual bool will_log(std::string_view label) const = 0;
};

// Records nothing.
class NoKeyLog final : public KeyLog {
 public:
  std::string debug() const override { return "NoKeyLog"; }
  void log(std::string_view, base::ByteSpan, base::ByteSpan) const override {}
  bool will_log(std::string_view) const override { return false; }
};

}  // namespace tarnix::tls
