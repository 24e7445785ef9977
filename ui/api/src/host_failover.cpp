/*
 * Keeps the UI supplied with a reachable API host. After a network error failOverAfterNetError
 * first moves to another host from AppGlobals::apiHosts, and when that list has run out it asks
 * the resolvers for a new one. resolveApiHosts tries the user's own resolver, then the two built
 * into AppGlobals, and replaces the list and the current host only on a usable answer. The chosen
 * hosts are also written to Preferences in encrypted form.
 */
#include "ui/api/host_failover.hpp"

#include <algorithm>

#include "ui/api/device_info.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/i18n/app_logger.hpp"

namespace tarnix::ui {

namespace {

// Names of the stored values. Changing one leaves the value saved under the old name unread.
constexpr std::string_view kMainHostKey = "mainh";
constexpr std::string_view kBackupHostsKey = "backuph";
constexpr std::string_view kResolverHostKey = "resolveh";

// One resolver's answer, or nothing when the call failed.
QCoro::Task<std::optional<ApiResult<std::vector<std::string>>>> askResolver(std::string url) {
  // Two kinds of failure stay apart: a call that fails outright gives nullopt, while an answer
  // with a non-zero code is passed on and turned down later by answered.
  auto asking = apiResolveDomain(url);
  auto outcome = co_await std::move(asking);
  if (!outcome) {
    logError("Resolve Host failed: from " + url, enumText(outcome.error()));
    co_return std::nullopt;
  }
  co_return std::move(*outcome);
}

// The user's resolver as typed: a bare host is asked over https.
std::string resolverUrlOf(const std::string& typed) {
  if (typed.find("://") != std::string::npos) return typed;
  return "https://" + typed;
}

bool answered(const std::optional<ApiResult<std::vector<std::string>>>& answer) {
  return answer && answer->code == 0;
}

}  // namespace

// Absent data or anything but an array counts as an empty list, not as an error. One element of
// the wrong type fails the whole list: ["a", 5] gives "data[1]: not a text".
RecordResult<std::vector<std::string>> readHostList(const nlohmann::json* data) {
  std::vector<std::string> hosts;
  if (data == nullptr || !data->is_array()) return hosts;
  for (std::size_t i = 0; i < data->size(); ++i) {
    const auto& host = (*data)[i];
    if (!host.is_string())
      return std::unexpected(RecordError{false, "data[" + std::to_string(i) + "]: not a text"});
    hosts.push_back(host.get<std::string>());
  }
  return hosts;
}

ApiTask<std::vector<std::string>> apiResolveDomain(std::string resolverUrl) {
  nlohmann::ordered_json body;
  body["device_info"] = deviceInfoToJson(AppGlobals::get().device);
  return apiPost(ApiClient(std::move(resolverUrl)), "/domain/resolve", std::move(body),
                 &readHostList);
}

QCoro::Task<bool> resolveApiHosts() {
  logDebug("resolving API hosts");
  std::optional<ApiResult<std::vector<std::string>>> answer;

  // Two layers: no expected value means the stored text did not decrypt, an empty optional means
  // none was stored. Either way the chain goes on to the built-in resolvers.
  const auto custom = loadResolverHost();
  if (!custom) {
    logError("Resolve Host failed: the stored resolver host does not decrypt");
  } else if (*custom && !(*custom)->empty()) {
    auto asking = askResolver(resolverUrlOf(**custom));
    answer = co_await std::move(asking);
  }
  if (!answered(answer)) {
    auto asking = askResolver(AppGlobals::get().resolver1);
    answer = co_await std::move(asking);
  }
  if (!answered(answer)) {
    auto asking = askResolver(AppGlobals::get().resolver2);
    answer = co_await std::move(asking);
  }
  // A resolver that answers code 0 ends the chain, even with no hosts.
  if (!answered(answer) || !answer->data || answer->data->empty()) co_return false;

  // Reached only with at least one host, so front() is valid. On the failing path above, the
  // globals and the stored hosts keep their old values.
  const std::vector<std::string>& hosts = *answer->data;
  AppGlobals& globals = AppGlobals::get();
  globals.apiHosts = hosts;
  globals.currentApiHost = hosts.front();
  saveBackupHosts(hosts);
  saveMainHost(hosts.front());
  co_return true;
}

// Uses the list up from the back. With hosts a, b, c and a current, a is erased, c becomes current
// and b remains; the next call picks b, and the one after returns false. On false the current host
// is unchanged.
bool switchApiHost() {
  AppGlobals& globals = AppGlobals::get();
  auto& hosts = globals.apiHosts;
  const auto current = std::find(hosts.begin(), hosts.end(), globals.currentApiHost);
  if (current != hosts.end()) hosts.erase(current);
  if (hosts.empty()) return false;
  globals.currentApiHost = hosts.back();
  hosts.pop_back();
  saveMainHost(globals.currentApiHost);
  return true;
}

bool saveBackupHosts(const std::vector<std::string>& hosts) {
  const auto stored = Preferences::get().list(kBackupHostsKey);
  std::vector<std::string> encrypted;
  encrypted.reserve(hosts.size());
  for (const auto& host : hosts)
    encrypted.push_back(encryptPayload(host));
  // The cipher's fixed vector makes equal hosts equal texts.
  const bool same = stored && stored->size() == encrypted.size() &&
                    std::all_of(encrypted.begin(), encrypted.end(), [&](const std::string& e) {
                      return std::find(stored->begin(), stored->end(), e) != stored->end();
                    });
  if (same) {
    logDebug("backup hosts unchanged");
    return true;
  }
  return Preferences::get().set_list(kBackupHostsKey, encrypted);
}

bool saveMainHost(const std::string& host) {
  return Preferences::get().set_text(kMainHostKey, encryptPayload(host));
}

std::expected<std::optional<std::string>, PayloadError> loadResolverHost() {
  const auto stored = Preferences::get().text(kResolverHostKey);
  if (!stored) return std::optional<std::string>();
  auto host = decryptPayload(*stored);
  if (!host) return std::unexpected(host.error());
  return std::optional<std::string>(std::move(*host));
}

// Resolving can fail as well; its result is dropped, and the current host then stays as it was.
QCoro::Task<> failOverAfterNetError() {
  if (switchApiHost()) co_return;
  logDebug("no API host left; asking the resolvers");
  auto resolving = resolveApiHosts();
  co_await std::move(resolving);
}

}  // namespace tarnix::ui
