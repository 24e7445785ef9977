// The link key: the logged-in user's token, kept by Setup, with which the
// settings text of an outbound ("enc://" link) is decrypted. One process-wide
// slot behind a read-write lock with a broken flag; it starts absent and is
// never cleared while the service runs.
//
// transfer_link holds the slot for shared reading from start to end, so any
// number of links decrypt at once and a Setup that replaces the key waits
// for those in progress: a link is never decrypted with half a key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/breakable.hpp"

namespace tarnix::core {

// The codes Start logs ("transfer link failed, code:").
enum class LinkFailure : std::int32_t {
  LockBroken = -1,
  Undecodable = -2,  // not base64, cipher failure (key length included), not UTF-8
  NoKey = -3,        // no Setup has stored a token yet
};
constexpr std::int32_t failure_code(LinkFailure f) {
  return static_cast<std::int32_t>(f);
}

using LinkKeySlot = Breakable<std::optional<std::string>>;

// Created on first use and never destroyed. Exposed for the tests of the
// broken-lock path; everything else goes through the two calls below.
LinkKeySlot& link_key_slot();

// Replaces the key with the token, an empty token included (a present, empty
// key). The old token is wiped. False when the lock is broken; then nothing
// changes.
bool store_link_key(std::string_view token);

// The settings text of a link: an optional lower-case "enc://" prefix, then
// the strict base64 of its AES-CBC ciphertext (zero vector, PKCS#7) under the
// token's bytes as they are (16, 24 or 32 bytes: AES-128, -192, -256), and the
// plaintext must be UTF-8. A plain settings text is not passed through.
std::expected<std::string, LinkFailure> transfer_link(std::string_view text);

}  // namespace tarnix::core
