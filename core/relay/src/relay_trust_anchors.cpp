// The roots a relay's server certificate is checked against.

#include <string_view>
#include <vector>

#include "core/relay/tls_layer.hpp"
#include "crypto/stored_pem.hpp"
#include "platform/service_settings.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::relay {
namespace {

// Roots added by the settings file "relay_roots" (stored form, like the
// client identity): only present on machines that run relays with a private
// CA, such as the test benches. Read once; absent, refused or unreadable
// gives none.
std::vector<tls::TrustAnchor> load_settings_anchors() {
  auto content = platform::read_service_setting("relay_roots");
  if (!content || !*content) return {};
  std::string_view text = (*content)->text();
  // A trailing line break left by an editor does not belong to the text.
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto last = text.find_last_not_of(kBlank);
  text = last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
  auto certs = crypto::load_cert_list(text, build::kIdentityScrambleByte);
  if (!certs) return {};
  std::vector<tls::TrustAnchor> anchors;
  for (const auto& der : *certs)
    if (auto anchor = tls::trust_anchor_from_der(der)) anchors.push_back(std::move(*anchor));
  return anchors;
}

const std::vector<tls::TrustAnchor>& settings_anchors() {
  // On the heap and never freed: runtime threads may still read it at exit.
  static const auto* anchors = new std::vector<tls::TrustAnchor>(load_settings_anchors());
  return *anchors;
}

}  // namespace

tls::RootCertStore relay_trust_anchors() {
  tls::RootCertStore store;
  store.extend(tls::builtin_trust_anchors());
  store.extend(settings_anchors());
  return store;
}

}  // namespace tarnix::core::relay
