/*
 * Turns the free text of a reject message into a code, a description and a yes or no on whether
 * the login itself was refused. classify_reject_text looks for keywords in an upper-case copy of
 * the text, and the other two text functions build on its answer. is_auth_reject adds a second
 * search for whole phrases, and display_reject_code joins the text with the code's number and
 * description.
 */
#include "core/relay/tarwan/reject_code.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarnix::core::tarwan {
namespace {

// In the order they are tested: "BIND" first, so that a binding failure that
// also mentions the pool is a binding failure.
constexpr std::array<std::pair<std::string_view, RejectCode>, 18> kKeywords = {{
    {"BIND", RejectCode::IpBindingFailed},
    {"TOOLONG", RejectCode::RequestTooLong},
    {"FREEIP", RejectCode::NoFreeIp},
    {"PPPOECLNT", RejectCode::PppoeClientNotFound},
    {"PPOECLNT", RejectCode::PppoeClientNotFound},
    {"CLNT", RejectCode::PppoeClientNotFound},
    {"FAIL", RejectCode::PppoeInstallFailed},
    {"NAME", RejectCode::InvalidUsername},
    {"PASS", RejectCode::InvalidPassword},
    {"ABLED", RejectCode::AccountDisabled},
    {"PIRED", RejectCode::AccountExpired},
    {"FULL", RejectCode::PoolFullOrEmpty},
    {"EMPTY", RejectCode::PoolFullOrEmpty},
    {"POOL", RejectCode::ResourcePoolError},
    {"NO_ENTRY", RejectCode::MaximumUsers},
    {"ENTRY", RejectCode::MaximumUsers},
    {"NULL", RejectCode::NullRequest},
    {"POLL", RejectCode::PollError},
}};

// Compared with a lower-case copy of the text, so Latin entries here must be in lower case.
constexpr std::string_view kAuthPhrases[] = {
    "invalid username",
    "invalid password",
    "account expired",
    "account disabled",
    "invalid token",
    "unauthorized",
    "用户名",
    "密码",
    "过期",
    "禁用",
};

// Changes ASCII letters alone and leaves other bytes as they are, so the UTF-8 phrases above still
// match.
std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Takes a raw number, which need not be a known code: values without a case of their own end at
// the last return.
std::string_view reject_description(std::uint16_t code) {
  switch (static_cast<RejectCode>(code)) {
    case RejectCode::RequestTooLong:
      return "request too long";
    case RejectCode::PollError:
      return "poll error";
    case RejectCode::InvalidUsername:
      return "invalid username";
    case RejectCode::AccountDisabled:
      return "account disabled";
    case RejectCode::AccountExpired:
      return "account expired";
    case RejectCode::InvalidPassword:
      return "invalid password";
    case RejectCode::ResourcePoolError:
      return "resource pool error";
    case RejectCode::MaximumUsers:
      return "maximum access users reached";
    case RejectCode::PppoeClientNotFound:
      return "PPPoE client not found";
    case RejectCode::IpBindingFailed:
      return "IP binding failed: the account's bound IP is in use by another session and the "
             "pool has no free IP";
    case RejectCode::NullRequest:
      return "null request";
    case RejectCode::NoFreeIp:
      return "no available IP in resource pool";
    case RejectCode::InvalidCredentials:
      return "invalid username or password";
    case RejectCode::PoolFullOrEmpty:
      return "resource pool full or empty";
    case RejectCode::PppoeInstallFailed:
      return "PPPoE installation failed";
    case RejectCode::Unknown:
      break;
  }
  return "unknown reject code";
}

// The first keyword in table order wins, wherever it stands in the text. "Pool full" gives
// PoolFullOrEmpty because FULL comes before POOL, and "invalid username or password" gives
// InvalidUsername because NAME comes before PASS.
std::optional<RejectCode> classify_reject_text(std::string_view text) {
  const std::string upper = ascii_case(text, true);
  for (const auto& [keyword, code] : kKeywords)
    if (upper.find(keyword) != std::string::npos) return code;
  return std::nullopt;
}

bool is_auth_reject(std::string_view text) {
  switch (classify_reject_text(text).value_or(RejectCode::Unknown)) {
    case RejectCode::InvalidUsername:
    case RejectCode::AccountDisabled:
    case RejectCode::AccountExpired:
    case RejectCode::InvalidPassword:
    case RejectCode::InvalidCredentials:
      return true;
    default:
      break;
  }
  // Reached also when a keyword gave some other code. "login failed: unauthorized" matches FAIL
  // first, which is no login code, and is still recognised here by "unauthorized".
  const std::string lower = ascii_case(text, false);
  return std::any_of(std::begin(kAuthPhrases), std::end(kAuthPhrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::string display_reject_code(std::string_view text) {
  // A recognised text is kept in front of the number and description, so the gateway's own words
  // stay visible. Empty text matches no keyword and gets a fixed phrase.
  if (auto code = classify_reject_text(text)) {
    const auto n = static_cast<std::uint16_t>(*code);
    return fmt::format("{} ({}: {})", text, n, reject_description(n));
  }
  if (text.empty()) return "no reason given";
  return std::string(text);
}

}  // namespace tarnix::core::tarwan
