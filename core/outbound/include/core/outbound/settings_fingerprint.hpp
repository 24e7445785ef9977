// The fingerprint of an outbound's settings text. Pooled relays (tarmux
// sessions, XHTTP connections) key their shared entries by it, so outbounds
// with identical settings texts share one entry and a changed text gets new
// ones. It is the same in every process and every run.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/siphash.hpp"

namespace tarnix::core {

// SipHash-1-3 with both keys zero over the text's bytes and then the byte
// 0xFF. Any byte of difference, whitespace included, changes it.
inline std::uint64_t settings_fingerprint(std::string_view text) {
  return crypto::hash_text13(text);
}

}  // namespace tarnix::core
