#include "tls/provider/server_cert_verifier.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <new>

#include "tls/codec/server_name.hpp"
#include "tls/provider/handshake_signatures.hpp"
#include "x509_chain.hpp"

namespace tarnix::tls {
namespace {

struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

TlsError bad_encoding() {
  return TlsError::invalid_certificate(PeerCertificateError::Kind::BadEncoding);
}

}  // namespace

std::optional<ServerName> ServerName::parse(std::string_view text) {
  const std::string copy(text);  // inet_pton wants a terminated string
  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET, copy.c_str(), address.data()) == 1)
    return ServerName(Address(address.begin(), address.begin() + 4));
  if (inet_pton(AF_INET6, copy.c_str(), address.data()) == 1)
    return ServerName(Address(address.begin(), address.end()));
  if (!is_valid_dns_name(text)) return std::nullopt;
  return ServerName(copy);
}

std::string_view ServerName::dns_name() const {
  const auto* name = std::get_if<std::string>(&name_);
  return name ? std::string_view(*name) : std::string_view();
}

base::ByteSpan ServerName::ip_address() const {
  const auto* address = std::get_if<Address>(&name_);
  return address ? base::ByteSpan(*address) : base::ByteSpan();
}

std::string ServerName::text() const {
  if (const auto* name = std::get_if<std::string>(&name_)) return *name;
  const auto& address = std::get<Address>(name_);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.size() == 4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::string_view display(VerifierBuilderError error) {
  switch (error) {
    case VerifierBuilderError::NoRootAnchors:
      break;
  }
  return "no root trust anchors were provided";
}

std::expected<std::shared_ptr<const WebPkiServerVerifier>, VerifierBuilderError>
WebPkiServerVerifier::build(std::shared_ptr<const RootCertStore> roots,
                            const WebPkiSupportedAlgorithms& supported) {
  if (!roots || roots->empty()) return std::unexpected(VerifierBuilderError::NoRootAnchors);
  auto store = std::make_unique<AnchorStore>(*roots);
  return std::shared_ptr<const WebPkiServerVerifier>(
      new WebPkiServerVerifier(std::move(roots), supported, std::move(store)));
}

WebPkiServerVerifier::WebPkiServerVerifier(std::shared_ptr<const RootCertStore> roots,
                                           const WebPkiSupportedAlgorithms& supported,
                                           std::unique_ptr<AnchorStore> store)
    : roots_(std::move(roots)), supported_(&supported), store_(std::move(store)) {}

WebPkiServerVerifier::~WebPkiServerVerifier() = default;

std::string WebPkiServerVerifier::debug() const {
  return fmt::format("WebPkiServerVerifier {{ roots: {}, supported: {} }}", roots_->debug(),
                     supported_->debug());
}

std::expected<void, TlsError> WebPkiServerVerifier::verify_server_cert(
    base::ByteSpan end_entity, std::span<const OpaqueBytes> intermediates,
    const ServerName& server_name, base::ByteSpan ocsp_response, std::uint64_t now) const {
  (void)ocsp_response;  // stapled OCSP responses are not used
  auto leaf = parse_whole_certificate(end_entity);
  if (!leaf) return std::unexpected(bad_encoding());
  std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) throw std::bad_alloc();
  for (const auto& der : intermediates) {
    auto cert = parse_whole_certificate(der.view());
    if (!cert) return std::unexpected(bad_encoding());
    if (sk_X509_push(untrusted.get(), cert.get()) <= 0) throw std::bad_alloc();
    cert.release();  // the stack owns it now
  }
  auto chain = verify_chain(store_->get(), leaf.get(), untrusted.get(), now, *supported_);
  if (!chain) return chain;
  return check_server_name(leaf.get(), server_name);
}

std::expected<void, TlsError> WebPkiServerVerifier::verify_tls12_signature(
    base::ByteSpan message, base::ByteSpan end_entity,
    const DigitallySigned& signed_content) const {
  return check_tls12_handshake_signature(message, end_entity, signed_content, *supported_);
}

std::expected<void, TlsError> WebPkiServerVerifier::verify_tls13_signature(
    base::ByteSpan message, base::ByteSpan end_entity,
    const DigitallySigned& signed_content) const {
  return check_tls13_handshake_signature(message, end_entity, signed_content, *supported_);
}

std::vector<SignatureScheme> WebPkiServerVerifier::supported_verify_schemes() const {
  return verifiable_signature_schemes(*supported_);
}

}  // namespace tarnix::tls
