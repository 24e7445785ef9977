// The user names and passwords a SOCKS5 inbound accepts (RFC 1929). An empty
// table means the inbound asks no client for a password.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tarnix::core::inbound::socks {

// User name to password, both UTF-8, compared byte for byte.
using SocksUserTable = std::map<std::string, std::string, std::less<>>;

// True when the table holds `user` with exactly `password`. The password is
// compared in constant time; an empty table accepts nobody.
bool check_socks_user(const SocksUserTable& users, std::string_view user,
                      std::string_view password);

}  // namespace tarnix::core::inbound::socks
