/*
 * Finishes a login once the backend has accepted it: store the token, bring in the site settings,
 * and hand the core configuration and an encrypted environment to the shell. completeLogin drives
 * these steps in order, because the configuration it sends takes its DNS values from the settings
 * loaded just before. The settings are cached encrypted on disk, one file per version text, and
 * downloaded when no readable copy exists. Failure to load them does not stop the login, whereas a
 * failed token write or setup does.
 */
#include "ui/flows/post_login_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ui/api/endpoints.hpp"
#include "ui/api/host_failover.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/atomic_file.hpp"
#include "ui/app/token_store.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/core_config.hpp"
#include "ui/state/rule_files.hpp"

namespace tarnix::ui {

namespace {

// The text becomes part of a file name, so only letters, digits, dot, underscore and hyphen pass:
// "v1" is accepted, "a/b" is not. The character is taken as unsigned because std::isalnum is
// undefined for negative values.
bool safeVersionText(const std::string& version) {
  return !version.empty() && version != "." && version != ".." &&
         std::all_of(version.begin(), version.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
         });
}

// The cached site settings: nothing when the file is absent; an error text
// when it is there but does not decrypt or read.
std::expected<std::optional<SiteSettings>, std::string> readCachedSettings(
    const std::string& path) {
  std::error_code ec;
  // With an error code this overload does not throw; a path that cannot be examined also gives
  // false and counts as absent.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  const auto plain = decryptPayload(stored);
  if (!plain) return std::unexpected("the file does not decrypt");
  const auto json = nlohmann::json::parse(*plain, nullptr, false);
  if (json.is_discarded()) return std::unexpected("the file is not JSON");
  auto settings = readSiteSettings(json);
  if (!settings) return std::unexpected(settings.error().text);
  return std::optional<SiteSettings>(std::move(*settings));
}

void takeSiteSettings(SettingsStore& store, const SiteSettings& settings) {
  mergeSiteSettings(store.site, settings);
  setPlatformDns(store.config, settings.dns.secure, settings.dns.bare);
}

}  // namespace

nlohmann::ordered_json surfaceEnvJson(const std::string& host, const std::string& rpath,
                                      const std::string& token, const UserRecord& user,
                                      const DeviceInfo& device) {
  nlohmann::ordered_json env;
  env["host"] = host;
  env["rpath"] = rpath;
  env["token"] = token;
  env["user"] = userCountersToJson(userCountersFrom(user));
  env["device"] = deviceInfoToJson(device);
  return env;
}

// Without a usable version there is no path, and loadSiteSettings then works without a cache.
std::optional<std::string> sysConfPath(const std::string& version) {
  if (!safeVersionText(version)) return std::nullopt;
  return resolveRootPath() + "/conf/sys_conf_" + version + ".conf";
}

QCoro::Task<bool> saveToken(std::string token) {
  co_return co_await TokenStore::get().write(std::move(token));
}

bool bridgeSetup(BridgeClient& bridge, const std::string& config, const std::string& env) {
  logDebug("setup config:" + config);
  channel::ChannelMap args;
  args.emplace("env", env);
  args.emplace("config", config);
  const auto result = bridge.call("setup", channel::ChannelValue(std::move(args)));
  const auto* success = std::get_if<channel::MethodSuccess>(&result);
  // Only a success reply carrying the boolean true counts; an error, or a value of another type,
  // is false.
  if (success == nullptr) return false;
  const bool* ok = success->value.get<bool>();
  return ok != nullptr && *ok;
}

QCoro::Task<void> loadSiteSettings(SettingsStore& store, std::int64_t uid, std::string version) {
  const auto path = sysConfPath(version);
  logDebug("sysConfPath:" + path.value_or("(none)"));
  // Logs and drops the cache file; it does not leave the function, so after a bad cache the
  // download below still runs.
  auto fail = [&path](const std::string& error) {
    logError("read system conf failed,err:" + error);
    std::error_code ec;
    if (path) std::filesystem::remove(*path, ec);
  };

  if (path) {
    const auto cached = readCachedSettings(*path);
    if (!cached) {
      fail(cached.error());
    } else if (*cached) {
      takeSiteSettings(store, **cached);
      saveBackupHosts((*cached)->backup);
      co_return;
    }
  }

  co_await resolveApiHosts();
  const auto answer = co_await apiSiteSettings(uid);
  if (!answer) {
    fail(std::string(enumText(answer.error())));
    co_return;
  }
  // Leaves the store untouched and caches nothing, so a later login asks again.
  if (answer->code != 0 || !answer->data) co_return;
  const SiteSettings& settings = *answer->data;
  takeSiteSettings(store, settings);
  if (path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    if (!writeFileAtomically(*path, encryptPayload(siteSettingsToJson(settings).dump())))
      fail("the file could not be written");
  }
  // Reached only after a download, since a cache hit has already returned; an empty md5 means
  // there is nothing to compare.
  if (!settings.acl.md5.empty() && platformAclNeedsUpdate(settings.acl.md5)) {
    logDebug("platform acl needs an update");
    co_await downloadPlatformAcl(settings.acl.url, settings.acl.md5);
  }
}

QCoro::Task<bool> completeLogin(PageContext& context, LoginResult result) {
  SessionStore& session = context.session;
  SettingsStore& settings = context.settings;
  // Fills the stores before any wait; the secret and the configuration sent to the shell are read
  // from them below, so this comes first.
  applyLoginResult(result, session, settings);
  const UserRecord user = result.user_info;

  bool ok = co_await saveToken(user.token);
  if (ok) {
    co_await loadSiteSettings(settings, user.uid, result.version);
    const std::string config = coreConfigToJson(settings.config).dump();
    const std::string root = resolveRootPath();
    logDebug("rootpath:" + root);
    const auto& globals = AppGlobals::get();
    auto env = surfaceEnvJson(globals.currentApiHost, root, session.secret().value_or(""), user,
                              globals.device);
    // The log gets a copy without the token, while env keeps it for the shell.
    auto shown = env;
    shown.erase("token");
    logDebug("envParam:" + shown.dump());
    ok = bridgeSetup(context.bridge, config, encryptPayload(env.dump()));
    if (!ok) logError("setup was not accepted by the shell");
  }
  if (ok) {
    if (context.navigator) context.navigator->go("/home");
    co_return true;
  }
  if (context.overlay) context.overlay->showError(context.texts.qtext(texts::kInnerError));
  co_return false;
}

}  // namespace tarnix::ui
