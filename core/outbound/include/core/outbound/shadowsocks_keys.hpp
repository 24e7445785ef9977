// Key setup of a Shadowsocks outbound: the configured password (with any
// identity keys in front of it) becomes the method's key and the list of
// identity keys. Everything here is secret; nothing of it reaches an error
// text.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/outbound_error.hpp"
#include "core/outbound/shadowsocks_method.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core {

struct ShadowsocksKeys {
  crypto::SecretBytes key;  // exactly key_len(method) bytes
  // The identity keys in configured order (the first is the first server's);
  // empty unless the method has identity keys and some are configured.
  std::vector<crypto::SecretBytes> identity_keys;
};

// The key text handed to parse_identity_keys: the password unchanged when
// there are no identity keys, otherwise the identity keys in order and then
// the password, joined with ":" (a, b and p give "a:b:p").
crypto::SecretBytes join_shadowsocks_password(std::span<const std::string> identity_keys,
                                              std::string_view password);

// The key and identity keys of an accepted method from its key text:
//  - 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm: the text is split at
//    every ":"; the last piece is the user key, the pieces before it are the
//    identity keys in order. Each piece is standard base64 (padding optional,
//    see crypto::base64_decode) of exactly key_len(method) bytes: an identity
//    key is the key of an upstream server of the same method, so any other
//    length could never match a server and is refused here rather than at
//    the first connection.
//  - 2022-blake3-chacha20-poly1305: the whole text is the base64 key; an
//    identity key joined in front of it makes it undecodable.
//  - aes-128-gcm, aes-256-gcm: the key is crypto::bytes_to_key_md5 of the
//    whole text (identity keys joined in front take part in it).
// Refusals are ParseMethodErr:
//   "shadowsocks key of <method> must be <n> bytes of base64"
//   "shadowsocks identity key <i> of <method> must be <n> bytes of base64"
// with i counted from 1, and for a method that is not accepted the
// unsupported-method text of check_shadowsocks_method.
std::expected<ShadowsocksKeys, OutboundError> parse_identity_keys(ShadowsocksMethod method,
                                                                  std::string_view key_text);

}  // namespace tarnix::core
