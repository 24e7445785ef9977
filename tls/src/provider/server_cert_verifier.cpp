#include "tls/provider/server_cert_verifier.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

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

// Callers that build a verifier per connection pass the same anchors every
// time, and libcrypto's form of them (a certificate object per anchor, with
// its extension flags worked out) is the costly part: about a hundred and
// fifty of them take milliseconds and most of a megabyte. The store of the
// last few distinct anchor lists is kept and shared; it is read-only once
// built, and libcrypto locks its own lookups.
std::shared_ptr<const WebPkiServerVerifier::AnchorStore> shared_anchor_store(
    const RootCertStore& roots) {
  using AnchorStore = WebPkiServerVerifier::AnchorStore;
  struct Entry {
    std::vector<TrustAnchor> anchors;
    std::shared_ptr<const AnchorStore> store;
  };
  constexpr std::size_t kKept = 4;
  static std::mutex mutex;
  static auto* kept = new std::deque<Entry>();  // never freed: verifiers may outlive statics
  {
    std::lock_guard lock(mutex);
    for (auto it = kept->begin(); it != kept->end(); ++it) {
      if (it->anchors != roots.anchors()) continue;
      auto store = it->store;
      if (it != kept->begin()) {
        Entry hit = std::move(*it);
        kept->erase(it);
        kept->push_front(std::move(hit));
      }
      return store;
    }
  }
  // Built outside the lock: a second builder of the same anchors in the
  // meantime only costs a duplicate.
  auto store = std::make_shared<const AnchorStore>(roots);
  std::lock_guard lock(mutex);
  kept->push_front(Entry{roots.anchors(), store});
  if (kept->size() > kKept) kept->pop_back();
  return store;
}

// Servers present the same certificates on every connection, and decoding
// one (libcrypto decodes its public key through its generic decoders) costs
// more than the rest of the check. The last few decoded peer certificates are
// kept by their exact bytes and shared: each caller gets its own reference,
// and validation still runs in full at every connection. Only what parsed
// whole is kept.
evp::X509Ptr decoded_peer_certificate(base::ByteSpan der) {
  struct Entry {
    base::Bytes der;
    evp::X509Ptr cert;
  };
  constexpr std::size_t kKept = 32;
  static std::mutex mutex;
  static auto* kept = new std::deque<Entry>();  // never freed: lookups may outlive statics
  const auto same = [&](const Entry& e) {
    return e.der.size() == der.size() && std::equal(e.der.begin(), e.der.end(), der.begin());
  };
  {
    std::lock_guard lock(mutex);
    for (auto it = kept->begin(); it != kept->end(); ++it) {
      if (!same(*it)) continue;
      X509_up_ref(it->cert.get());
      evp::X509Ptr cert(it->cert.get());
      if (it != kept->begin()) {
        Entry hit = std::move(*it);
        kept->erase(it);
        kept->push_front(std::move(hit));
      }
      return cert;
    }
  }
  evp::X509Ptr cert = parse_whole_certificate(der);
  if (!cert) return cert;
  // Work out the extension flags now, while only this thread sees it.
  X509_check_purpose(cert.get(), -1, 0);
  X509_up_ref(cert.get());
  evp::X509Ptr shared(cert.get());
  std::lock_guard lock(mutex);
  kept->push_front(Entry{base::Bytes(der.begin(), der.end()), std::move(shared)});
  if (kept->size() > kKept) kept->pop_back();
  return cert;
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
  auto store = shared_anchor_store(*roots);
  return std::shared_ptr<const WebPkiServerVerifier>(
      new WebPkiServerVerifier(std::move(roots), supported, std::move(store)));
}

WebPkiServerVerifier::WebPkiServerVerifier(std::shared_ptr<const RootCertStore> roots,
                                           const WebPkiSupportedAlgorithms& supported,
                                           std::shared_ptr<const AnchorStore> store)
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
  auto leaf = decoded_peer_certificate(end_entity);
  if (!leaf) return std::unexpected(bad_encoding());
  std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) throw std::bad_alloc();
  for (const auto& der : intermediates) {
    auto cert = decoded_peer_certificate(der.view());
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
