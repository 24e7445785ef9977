// The signed-in user, the result of a login and the user's traffic counters.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct UserRecord {
  std::int64_t uid = 0;
  std::string user_name;
  std::string nick_name;
  std::string email;
  std::string inviter;  // invitation code
  std::string token;    // login token, stored after a login
  std::int64_t role = 0;
  std::int64_t flow = 0;   // traffic of the plan, in K
  std::int64_t pflow = 0;  // traffic of bought packages, in K
  std::int64_t time = 0;   // VIP days left
  bool agent = false;
};

struct LoginResult {
  std::string version;  // site-settings version to load after the login
  std::string secret;   // empty: keep the secret already held
  UserRecord user_info;
  std::vector<std::string> finger;  // certificate pins
};

// The "user" object of the Setup environment.
struct UserCounters {
  std::int64_t uid = 0;
  std::int64_t flow = 0;
  std::int64_t pflow = 0;
};

RecordResult<UserRecord> readUserRecord(const nlohmann::json& value);
RecordResult<LoginResult> readLoginResult(const nlohmann::json& value);

UserCounters userCountersFrom(const UserRecord& user);
// {"uid", "flow", "pflow"}
nlohmann::ordered_json userCountersToJson(const UserCounters& counters);

}  // namespace tarnix::ui
