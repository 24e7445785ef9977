#include "core/outbound/shadowsocks_keys.hpp"

#include <fmt/format.h>

#include <optional>

#include "crypto/base64.hpp"
#include "crypto/kdf.hpp"

namespace tarnix::core {
namespace {

// The decoded key when the text is base64 of exactly len bytes. The decoded
// bytes are held as a secret from the start, so a wrong-length key is wiped
// as well.
std::optional<crypto::SecretBytes> decode_key(std::string_view text, std::size_t len) {
  auto decoded = crypto::base64_decode(text);
  if (!decoded) return std::nullopt;  // its error names the offending byte: not shown
  crypto::SecretBytes key(std::move(*decoded));
  if (key.size() != len) return std::nullopt;
  return key;
}

OutboundError bad_key(ShadowsocksMethod method) {
  return OutboundError::parse_method_err(fmt::format(
      "shadowsocks key of {} must be {} bytes of base64", canonical_name(method), key_len(method)));
}

OutboundError bad_identity_key(ShadowsocksMethod method, std::size_t index) {
  return OutboundError::parse_method_err(
      fmt::format("shadowsocks identity key {} of {} must be {} bytes of base64", index + 1,
                  canonical_name(method), key_len(method)));
}

}  // namespace

crypto::SecretBytes join_shadowsocks_password(std::span<const std::string> identity_keys,
                                              std::string_view password) {
  // Sized once, so that no reallocation leaves a copy of the secret behind.
  std::size_t size = password.size();
  for (const auto& key : identity_keys)
    size += key.size() + 1;
  base::Bytes joined;
  joined.reserve(size);
  for (const auto& key : identity_keys) {
    joined.insert(joined.end(), key.begin(), key.end());
    joined.push_back(':');
  }
  joined.insert(joined.end(), password.begin(), password.end());
  return crypto::SecretBytes(std::move(joined));
}

std::expected<ShadowsocksKeys, OutboundError> parse_identity_keys(ShadowsocksMethod method,
                                                                  std::string_view key_text) {
  if (!is_accepted(method)) {
    auto checked = check_shadowsocks_method(canonical_name(method));
    return std::unexpected(std::move(checked.error()));
  }
  const std::size_t len = key_len(method);
  ShadowsocksKeys keys;
  if (!is_2022(method)) {
    keys.key = crypto::bytes_to_key_md5(key_text, len);
    return keys;
  }
  if (!has_identity_keys(method)) {
    auto key = decode_key(key_text, len);
    if (!key) return std::unexpected(bad_key(method));
    keys.key = std::move(*key);
    return keys;
  }
  std::string_view rest = key_text;
  for (auto colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
    auto identity = decode_key(rest.substr(0, colon), len);
    if (!identity) return std::unexpected(bad_identity_key(method, keys.identity_keys.size()));
    keys.identity_keys.push_back(std::move(*identity));
    rest.remove_prefix(colon + 1);
  }
  auto key = decode_key(rest, len);
  if (!key) return std::unexpected(bad_key(method));
  keys.key = std::move(*key);
  return keys;
}

}  // namespace tarnix::core
