/*
 * Searches a caller's list from front to back for the first algorithm matching a code. A missing
 * suite gives nullopt, a missing group null.
 */
#include "tls/client/provider_lookup.hpp"

#include <algorithm>

namespace tarnix::tls {

std::optional<SupportedCipherSuite> find_cipher_suite(std::span<const SupportedCipherSuite> suites,
                                                      CipherSuite code) {
  auto it = std::ranges::find_if(
      suites, [&](const SupportedCipherSuite& suite) { return suite.suite() == code; });
  if (it == suites.end()) return std::nullopt;
  return *it;
}

// Returns the pointer held in groups and passes on no ownership. Each entry looked at is
// dereferenced, so none may be null.
const KeyExchangeGroup* find_kx_group(std::span<const KeyExchangeGroup* const> groups,
                                      NamedGroup group, ProtocolVersion version) {
  auto it = std::ranges::find_if(groups, [&](const KeyExchangeGroup* candidate) {
    return candidate->usable_for_version(version) && candidate->name() == group;
  });
  return it == groups.end() ? nullptr : *it;
}

}  // namespace tarnix::tls
