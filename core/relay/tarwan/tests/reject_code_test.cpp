// The reject classifier, the authentication test and the display text, from
// one table; the descriptions from another.
#include "core/relay/tarwan/reject_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnix::core::tarwan {
namespace {

struct RejectCase {
  std::string text;
  // Empty when the classifier finds no code for the text; the other two functions must still give
  // an answer then.
  std::optional<std::uint16_t> code;
  // Not derived from the code: "invalid token" has no code and still counts as authentication,
  // while "no clnt" has 2108 and does not.
  bool auth;
  // The text keeps its own letter case and is followed by the code and its description. Without a
  // code it stands alone, and an empty text becomes "no reason given".
  std::string display;
};

TEST(TarwanRejects, ClassifiesFromTable) {
  // Some rows fix which match wins when a text fits more than one. "invalid username or password"
  // must give 2102, though 2113 carries exactly that description, and "bind timeout, pool full,
  // NULL" must give 2109, though "null" by itself gives 2110.
  const std::vector<RejectCase> cases = {
      {"invalid password", 2105, true, "invalid password (2105: invalid password)"},
      {"invalid username or password", 2102, true,
       "invalid username or password (2102: invalid username)"},
      {"invalid token", std::nullopt, true, "invalid token"},
      {"token expired", 2104, true, "token expired (2104: account expired)"},
      {"account DISABLED", 2103, true, "account DISABLED (2103: account disabled)"},
      {"pppoe clnt gone", 2108, false, "pppoe clnt gone (2108: PPPoE client not found)"},
      {"no clnt", 2108, false, "no clnt (2108: PPPoE client not found)"},
      {"bind timeout, pool full, NULL", 2109, false,
       "bind timeout, pool full, NULL (2109: IP binding failed: the account's bound IP is in use "
       "by another session and the pool has no free IP)"},
      {"TooLong", 2100, false, "TooLong (2100: request too long)"},
      {"no freeip", 2111, false, "no freeip (2111: no available IP in resource pool)"},
      {"install fail", 2116, false, "install fail (2116: PPPoE installation failed)"},
      {"pool empty", 2115, false, "pool empty (2115: resource pool full or empty)"},
      {"pool error", 2106, false, "pool error (2106: resource pool error)"},
      {"NO_ENTRY maximum access users", 2107, false,
       "NO_ENTRY maximum access users (2107: maximum access users reached)"},
      {"null", 2110, false, "null (2110: null request)"},
      {"poll", 2101, false, "poll (2101: poll error)"},
      {"Unauthorized", std::nullopt, true, "Unauthorized"},
      {"用户名错误", std::nullopt, true, "用户名错误"},
      {"账号已禁用", std::nullopt, true, "账号已禁用"},
      {"server busy", std::nullopt, false, "server busy"},
      {"", std::nullopt, false, "no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto code = classify_reject_text(c.text);
    // Turns the enum into its number inside an optional, so a missing code compares as empty and
    // is not dereferenced.
    EXPECT_EQ(code ? std::optional(static_cast<std::uint16_t>(*code)) : std::nullopt, c.code);
    EXPECT_EQ(is_auth_reject(c.text), c.auth);
    EXPECT_EQ(display_reject_code(c.text), c.display);
  }
}

// 2113 has a description although no row of the table above yields it. Its neighbours 2112 and
// 2114 are gaps that fall back to the unknown text.
TEST(TarwanRejects, DescribesEveryCode) {
  EXPECT_EQ(reject_description(2113), "invalid username or password");
  EXPECT_EQ(reject_description(2114), "unknown reject code");
  EXPECT_EQ(reject_description(2112), "unknown reject code");
  EXPECT_EQ(reject_description(0), "unknown reject code");
}

}  // namespace
}  // namespace tarnix::core::tarwan
