/*
 * Keeps the process-wide link key and decrypts links with it. store_link_key must have run before
 * transfer_link can succeed; a broken lock makes both fail.
 */
#include "core/runtime/link_key.hpp"

#include "base/bytes.hpp"
#include "crypto/payload_cipher.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core {

LinkKeySlot& link_key_slot() {
  static auto* slot = new LinkKeySlot();  // read by runtime threads until the process ends
  return *slot;
}

bool store_link_key(std::string_view token) {
  auto key = link_key_slot().write();
  if (key.broken()) return false;
  // Wiped first, because emplace destroys the old string.
  if (*key) crypto::wipe(**key);
  key->emplace(token);
  return true;
}

std::expected<std::string, LinkFailure> transfer_link(std::string_view text) {
  // Held until the end, since decryption reads the key in place.
  const auto key = link_key_slot().read();
  if (key.broken()) return std::unexpected(LinkFailure::LockBroken);
  if (!*key) return std::unexpected(LinkFailure::NoKey);
  constexpr std::string_view kPrefix = "enc://";
  // The prefix is optional.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  auto plain = crypto::decrypt_text(text, base::as_bytes(**key));
  if (!plain) return std::unexpected(LinkFailure::Undecodable);
  return std::move(*plain);
}

}  // namespace tarnix::core
