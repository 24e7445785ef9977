/*
 * Maps shadowsocks method names to enumeration values and answers what the rest of the code asks
 * about a method. One table holds the name, key length and acceptance flag, and is read by index
 * for a method and by linear search for a name. check_shadowsocks_method() builds on both to turn
 * user text into an accepted method or an error.
 */
#include "core/outbound/shadowsocks_method.hpp"

#include <fmt/format.h>

#include <string>

namespace tarnix::core {
namespace {

using M = ShadowsocksMethod;

struct MethodInfo {
  std::string_view name;
  std::size_t key_len;
  bool accepted;
};

// Indexed by the enumeration.
constexpr MethodInfo kMethods[] = {
    {"none", 0, false},
    {"aes-128-gcm", 16, true},
    {"aes-256-gcm", 32, true},
    {"chacha20-ietf-poly1305", 32, false},
    {"2022-blake3-aes-128-gcm", 16, true},
    {"2022-blake3-aes-256-gcm", 32, true},
    {"2022-blake3-chacha20-poly1305", 32, true},
};
// Catches a table of the wrong length, but not rows in the wrong order; a new method must take the
// same place in both.
static_assert(std::size(kMethods) == static_cast<std::size_t>(M::Blake3Chacha20Poly1305) + 1);

// The index is not checked, so the value must be a real enumerator.
const MethodInfo& info(ShadowsocksMethod method) {
  return kMethods[static_cast<std::size_t>(method)];
}

// Lower case as Unicode defines it, as far as it can matter for a table of
// ASCII names: ASCII letters, and the Kelvin sign U+212A, the one non-ASCII
// character whose lower case is an ASCII letter ("k", as in "blake3"). Any
// other non-ASCII byte stays and makes the name miss the table.
std::string to_lower(std::string_view text) {
  static constexpr std::string_view kKelvin = "\xe2\x84\xaa";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Near the end substr() returns fewer bytes, so the comparison fails instead of reading past
    // the text.
    if (text.substr(i, kKelvin.size()) == kKelvin) {
      out += 'k';
      // Skips two bytes here and the third through the loop's own increment.
      i += kKelvin.size() - 1;
      continue;
    }
    const char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

std::string_view canonical_name(ShadowsocksMethod method) {
  return info(method).name;
}

std::size_t key_len(ShadowsocksMethod method) {
  return info(method).key_len;
}

bool is_accepted(ShadowsocksMethod method) {
  return info(method).accepted;
}

bool is_2022(ShadowsocksMethod method) {
  return method == M::Blake3Aes128Gcm || method == M::Blake3Aes256Gcm ||
         method == M::Blake3Chacha20Poly1305;
}

bool has_identity_keys(ShadowsocksMethod method) {
  return method == M::Blake3Aes128Gcm || method == M::Blake3Aes256Gcm;
}

std::optional<ShadowsocksMethod> lookup_method(std::string_view name) {
  const std::string lower = to_lower(name);
  // An alias without a row of its own; its canonical name is "none".
  if (lower == "plain") return M::None;
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (kMethods[i].name == lower) return static_cast<ShadowsocksMethod>(i);
  }
  return std::nullopt;
}

// Unknown names are quoted as given, while known but unaccepted ones appear in canonical form:
// "PLAIN" is reported as 'none'.
std::expected<ShadowsocksMethod, OutboundError> check_shadowsocks_method(std::string_view name) {
  const auto method = lookup_method(name);
  if (!method)
    return std::unexpected(
        OutboundError::parse_method_err(fmt::format("bad shadowsocks method '{}'", name)));
  if (!is_accepted(*method))
    return std::unexpected(OutboundError::parse_method_err(fmt::format(
        "unsupported shadowsocks method '{}' (only aes-128-gcm, aes-256-gcm, "
        "2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, 2022-blake3-chacha20-poly1305 are "
        "supported)",
        canonical_name(*method))));
  return *method;
}

crypto::AeadAlgorithm aead_algorithm_of(ShadowsocksMethod method) {
  switch (method) {
    case ShadowsocksMethod::Aes128Gcm:
    case ShadowsocksMethod::Blake3Aes128Gcm:
      return crypto::AeadAlgorithm::Aes128Gcm;
    case ShadowsocksMethod::Aes256Gcm:
    case ShadowsocksMethod::Blake3Aes256Gcm:
      return crypto::AeadAlgorithm::Aes256Gcm;
    // Also reached for None, so callers must rule that method out first.
    default:
      return crypto::AeadAlgorithm::ChaCha20Poly1305;
  }
}

}  // namespace tarnix::core
