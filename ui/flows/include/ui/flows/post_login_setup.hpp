// What every successful login ends in: the account is stored, the site
// settings loaded (from their cached file or the backend), and the core
// configuration with the user's encrypted environment handed to the service
// through the shell's "setup"; then the home page.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ui/api/device_info.hpp"
#include "ui/api/records/user.hpp"
#include "ui/app/page_context.hpp"

namespace tarnix::ui {

// The environment the service reads: keys "host", "rpath", "token", "user",
// "device" in this order.
nlohmann::ordered_json surfaceEnvJson(const std::string& host, const std::string& rpath,
                                      const std::string& token, const UserRecord& user,
                                      const DeviceInfo& device);

// root + "/conf/sys_conf_" + version + ".conf"; nothing for a version text
// that could leave the folder (one that is not made of letters, digits, ".",
// "_" and "-").
std::optional<std::string> sysConfPath(const std::string& version);

// The login token into the token store.
QCoro::Task<bool> saveToken(std::string token);

// "setup" with {"env", "config"}; false when the shell does not answer true.
bool bridgeSetup(BridgeClient& bridge, const std::string& config, const std::string& env);

QCoro::Task<void> loadSiteSettings(SettingsStore& store, std::int64_t uid, std::string version);

// True when the service was given the Setup and the home page was opened.
QCoro::Task<bool> completeLogin(PageContext& context, LoginResult result);

}  // namespace tarnix::ui
