// The reasons a tarwan gateway gives for refusing a login. The gateway sends
// a text, not a code; the code is found from keywords in the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::core::tarwan {

enum class RejectCode : std::uint16_t {
  RequestTooLong = 2100,
  PollError = 2101,
  InvalidUsername = 2102,
  AccountDisabled = 2103,
  AccountExpired = 2104,
  InvalidPassword = 2105,
  ResourcePoolError = 2106,
  MaximumUsers = 2107,
  PppoeClientNotFound = 2108,
  IpBindingFailed = 2109,
  NullRequest = 2110,
  NoFreeIp = 2111,
  InvalidCredentials = 2113,
  Unknown = 2114,
  PoolFullOrEmpty = 2115,
  PppoeInstallFailed = 2116,
};

// The fixed description of a code ("unknown reject code" for any other value).
std::string_view reject_description(std::uint16_t code);

// The first keyword found in the text's upper-case copy gives the code.
std::optional<RejectCode> classify_reject_text(std::string_view text);

// Whether the reject concerns the user's credentials or account.
bool is_auth_reject(std::string_view text);

// "text (code: description)", the text alone without a code, or "no reason
// given" for an empty text.
std::string display_reject_code(std::string_view text);

}  // namespace tarnix::core::tarwan
