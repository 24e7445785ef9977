/*
 * Checks a login by finding the user's entry and comparing its stored password with the offered
 * one.
 */
#include "core/inbound/socks/socks_user_table.hpp"

#include "base/bytes.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core::inbound::socks {

bool check_socks_user(const SocksUserTable& users, std::string_view user,
                      std::string_view password) {
  const auto entry = users.find(user);
  // An empty table ends here too, so it refuses every login.
  if (entry == users.end()) return false;
  return crypto::equal_secret(base::as_bytes(entry->second), base::as_bytes(password));
}

}  // namespace tarnix::core::inbound::socks
