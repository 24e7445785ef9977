// The roots a relay's server certificate is checked against.

#include <vector>

#include "core/relay/tls_layer.hpp"
#include "platform/service_settings.hpp"

namespace tarnix::core::relay {
namespace {

// Roots added by the settings file "relay_roots" (stored form, like the
// client identity): only present on machines that run relays with a private
// CA, such as the test benches. Read once; absent, refused or unreadable
// gives none.
std::vector<tls::TrustAnchor> load_settings_anchors() {
  std::vector<tls::TrustAnchor> anchors;
  for (const auto& der : platform::service_root_certs("relay_roots"))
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
