/*
 * Reads the user record and the login answer that contains one, and reduces a user to the three
 * counters that can be written as JSON. readLoginResult calls readUserRecord for its nested
 * user_info, so the keys required of a user are required at login too.
 */
#include "ui/api/records/user.hpp"

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

RecordResult<UserRecord> readUserRecord(const nlohmann::json& value) {
  KeyReader keys(value);
  UserRecord user;
  user.uid = keys.requiredInt("uid");
  user.user_name = keys.requiredText("user_name");
  user.nick_name = keys.requiredText("nick_name");
  user.email = keys.requiredText("email");
  user.inviter = keys.requiredText("inviter");
  user.token = keys.requiredText("token");
  user.role = keys.requiredInt("role");
  // The balance must be a number but is not stored in the record.
  keys.checked("money", JsonKind::Int);
  user.flow = keys.requiredInt("flow");
  user.pflow = keys.requiredInt("pflow");
  user.time = keys.requiredInt("time");
  user.agent = keys.requiredBool("agent");
  return keys.finish(std::move(user));
}

RecordResult<LoginResult> readLoginResult(const nlohmann::json& value) {
  KeyReader keys(value);
  LoginResult login;
  login.version = keys.requiredText("version");
  login.secret = keys.requiredText("secret");
  login.user_info = keys.requiredRecord<UserRecord>("user_info", readUserRecord);
  // Pins are compared as texts; an element of another type is kept in its
  // JSON text form rather than refused.
  if (const nlohmann::json* finger = keys.optionalList("finger")) {
    // The size is known, so one allocation is enough for the pins.
    login.finger.reserve(finger->size());
    for (const nlohmann::json& pin : *finger) {
      // dump would put quotes around a text, so texts are taken with get: "ab" gives ab, while the
      // number 12 gives 12.
      login.finger.push_back(pin.is_string() ? pin.get<std::string>() : pin.dump());
    }
  }
  return keys.finish(std::move(login));
}

// Filled by position: uid, flow, pflow. The order has to follow the fields of UserCounters.
UserCounters userCountersFrom(const UserRecord& user) {
  return UserCounters{user.uid, user.flow, user.pflow};
}

nlohmann::ordered_json userCountersToJson(const UserCounters& counters) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["uid"] = counters.uid;
  json["flow"] = counters.flow;
  json["pflow"] = counters.pflow;
  return json;
}

}  // namespace tarnix::ui
