// Deciding whether to trust a server: the verifier interface a client
// configuration holds, the name a server is checked against, and the web-PKI
// verifier that validates the server's chain up to a set of trust anchors.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/wire_reader.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/provider/signature_verification.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::tls {

// The name the server must prove: a DNS name or an IPv4 or IPv6 address.
class ServerName {
 public:
  // An IP address literal becomes an address; anything else must be a valid
  // DNS host name.
  static std::optional<ServerName> parse(std::string_view text);
  static ServerName ipv4(const std::array<std::uint8_t, 4>& address) {
    return ServerName(Address(address.begin(), address.end()));
  }
  static ServerName ipv6(const std::array<std::uint8_t, 16>& address) {
    return ServerName(Address(address.begin(), address.end()));
  }

  bool is_ip_address() const { return std::holds_alternative<Address>(name_); }
  // Empty for an address.
  std::string_view dns_name() const;
  // 4 or 16 bytes; empty for a DNS name.
  base::ByteSpan ip_address() const;
  // The DNS name as given, or the address in its usual text form.
  std::string text() const;

  friend bool operator==(const ServerName&, const ServerName&) = default;

 private:
  using Address = base::Bytes;
  explicit ServerName(std::string dns_name) : name_(std::move(dns_name)) {}
  explicit ServerName(Address address) : name_(std::move(address)) {}

  std::variant<std::string, Address> name_;
};

// How a client configuration decides whether to trust a server. Shared by
// every connection of the configuration and used from any thread.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;

  virtual std::string debug() const = 0;
  // The chain as received (end entity first) and the time in UNIX seconds.
  virtual std::expected<void, TlsError> verify_server_cert(
      base::ByteSpan end_entity, std::span<const OpaqueBytes> intermediates,
      const ServerName& server_name, base::ByteSpan ocsp_response, std::uint64_t now) const = 0;
  // The server's signature over the TLS 1.2 ServerKeyExchange parameters or
  // the TLS 1.3 CertificateVerify content, by the end-entity certificate's key.
  virtual std::expected<void, TlsError> verify_tls12_signature(
      base::ByteSpan message, base::ByteSpan end_entity,
      const DigitallySigned& signed_content) const = 0;
  virtual std::expected<void, TlsError> verify_tls13_signature(
      base::ByteSpan message, base::ByteSpan end_entity,
      const DigitallySigned& signed_content) const = 0;
  virtual std::vector<SignatureScheme> supported_verify_schemes() const = 0;
  virtual bool requires_raw_public_keys() const { return false; }
  // Subjects of the roots to tell the server about; none by default.
  virtual std::optional<std::vector<base::Bytes>> root_hint_subjects() const {
    return std::nullopt;
  }
};

enum class VerifierBuilderError : std::uint8_t { NoRootAnchors };
// "no root trust anchors were provided"
std::string_view display(VerifierBuilderError error);

// Validates the server's chain up to the anchors of a root store: the
// intermediates in the order received, the given time, the server
// authentication purpose, the provider's signature algorithms and no
// revocation checks; then the server name against the end entity's
// subjectAltName. The OCSP response is ignored. Immutable once built.
class WebPkiServerVerifier final : public ServerCertVerifier {
 public:
  // The verifier over `roots` with the provider's table (which must outlive
  // it, as the providers' tables are static). An empty store builds nothing.
  static std::expected<std::shared_ptr<const WebPkiServerVerifier>, VerifierBuilderError> build(
      std::shared_ptr<const RootCertStore> roots, const WebPkiSupportedAlgorithms& supported);

  ~WebPkiServerVerifier() override;

  std::string debug() const override;
  std::expected<void, TlsError> verify_server_cert(base::ByteSpan end_entity,
                                                   std::span<const OpaqueBytes> intermediates,
                                                   const ServerName& server_name,
                                                   base::ByteSpan ocsp_response,
                                                   std::uint64_t now) const override;
  std::expected<void, TlsError> verify_tls12_signature(
      base::ByteSpan message, base::ByteSpan end_entity,
      const DigitallySigned& signed_content) const override;
  std::expected<void, TlsError> verify_tls13_signature(
      base::ByteSpan message, base::ByteSpan end_entity,
      const DigitallySigned& signed_content) const override;
  std::vector<SignatureScheme> supported_verify_schemes() const override;

  const RootCertStore& roots() const { return *roots_; }

  // The libcrypto view of the anchors; opaque here.
  class AnchorStore;

 private:
  WebPkiServerVerifier(std::shared_ptr<const RootCertStore> roots,
                       const WebPkiSupportedAlgorithms& supported,
                       std::shared_ptr<const AnchorStore> store);

  std::shared_ptr<const RootCertStore> roots_;
  const WebPkiSupportedAlgorithms* supported_;
  // Shared by every verifier built over the same anchors (see build).
  std::shared_ptr<const AnchorStore> store_;
};

}  // namespace tarnix::tls
