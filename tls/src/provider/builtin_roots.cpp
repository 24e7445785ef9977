// The system's public roots as trust anchors.

#include <fstream>
#include <sstream>

#include "crypto/pem.hpp"
#include "tls/provider/trust_anchors.hpp"

namespace tarnix::tls {
namespace {

// Debian's ca-certificates bundle: every root the system trusts, as PEM.
constexpr const char* kSystemRootBundle = "/etc/ssl/certs/ca-certificates.crt";

std::vector<TrustAnchor> load_system_anchors() {
  std::ifstream file(kSystemRootBundle, std::ios::binary);
  // A bundle that cannot be opened yields an empty list, not an error.
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return trust_anchors_from_pem(text.str());
}

}  // namespace

std::vector<TrustAnchor> trust_anchors_from_pem(std::string_view pem) {
  std::vector<TrustAnchor> anchors;
  crypto::PemReader reader(pem);
  for (;;) {
    auto block = reader.next();
    // An empty outer result and an empty inner one both end the loop; anchors gathered so far are
    // kept and no error is reported.
    if (!block || !*block) break;
    if ((*block)->label != "CERTIFICATE") continue;
    // A certificate that gives no anchor is skipped, so the rest still load.
    if (auto anchor = trust_anchor_from_der((*block)->der)) anchors.push_back(std::move(*anchor));
  }
  return anchors;
}

const std::vector<TrustAnchor>& builtin_trust_anchors() {
  // Read on the first call only, with concurrent first callers waiting; later changes to the
  // bundle go unnoticed.
  static const std::vector<TrustAnchor> anchors = load_system_anchors();
  return anchors;
}

}  // namespace tarnix::tls
