// The Shadowsocks method table: the method names a configuration may give,
// their canonical names, key lengths and whether this client accepts them.
// The outbound settings parser checks the configured name with it; the
// Shadowsocks stream and packet codecs select their cipher and key
// derivation by the method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/error/outbound_error.hpp"
#include "crypto/aead.hpp"

namespace tarnix::core {

// In table order. The three Blake3 methods are the Shadowsocks 2022 edition
// (base64 keys, BLAKE3 session subkeys); aes-128-gcm, aes-256-gcm and
// chacha20-ietf-poly1305 are the classic AEAD methods (keys derived from a
// password with MD5, HKDF-SHA1 session subkeys).
enum class ShadowsocksMethod : std::uint8_t {
  None,  // "none" or "plain": no cipher
  Aes128Gcm,
  Aes256Gcm,
  Chacha20IetfPoly1305,
  Blake3Aes128Gcm,
  Blake3Aes256Gcm,
  Blake3Chacha20Poly1305,
};

// "none", "aes-128-gcm", ..., "2022-blake3-chacha20-poly1305": the form
// used in messages.
std::string_view canonical_name(ShadowsocksMethod method);

// The key length in bytes, which is also the salt length: 16 for the two
// AES-128 methods, 32 for the other ciphers, 0 for none.
std::size_t key_len(ShadowsocksMethod method);

// Whether an outbound may use the method: every method but none and
// chacha20-ietf-poly1305.
bool is_accepted(ShadowsocksMethod method);

// The Shadowsocks 2022 methods.
bool is_2022(ShadowsocksMethod method);

// The methods whose key text may carry identity keys in front of the user
// key: the two 2022 AES methods.
bool has_identity_keys(ShadowsocksMethod method);

// The method a configured name selects, compared after conversion to lower
// case ("AES-256-GCM" selects aes-256-gcm); nothing for a name outside the
// table.
// The AEAD of the method's TCP chunks and its AEAD-family UDP packets.
crypto::AeadAlgorithm aead_algorithm_of(ShadowsocksMethod method);

std::optional<ShadowsocksMethod> lookup_method(std::string_view name);

// The accepted method a configured name selects, or ParseMethodErr:
// "bad shadowsocks method '<name as configured>'" for a name outside the
// table, "unsupported shadowsocks method '<canonical name>' (only ... are
// supported)" for none, plain and chacha20-ietf-poly1305.
std::expected<ShadowsocksMethod, OutboundError> check_shadowsocks_method(std::string_view name);

}  // namespace tarnix::core
