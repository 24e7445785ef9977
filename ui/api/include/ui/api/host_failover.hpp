// Finding a reachable API host: the hosts of AppGlobals are tried from the end
// of the list, and when none is left the resolvers are asked for a fresh list.
// The hosts are kept in the preferences "mainh" (the current one) and
// "backuph" (the last resolved list), encrypted with the payload cipher.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/api/api_client.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

// "data" of a resolver answer: its texts in order; an empty list when it is
// absent or not a list; an element that is not a text fails the read.
RecordResult<std::vector<std::string>> readHostList(const nlohmann::json* data);

// POST "/domain/resolve" with {"device_info"} to a resolver's base URL.
ApiTask<std::vector<std::string>> apiResolveDomain(std::string resolverUrl);

// Asks the user's resolver ("resolveh"), then the two built-in ones, until one
// answers code 0; installs its hosts when the list is not empty. True when a
// new host list was installed. Never fails.
QCoro::Task<bool> resolveApiHosts();

// Drops the current host from the list and makes the last listed host
// current. False when no host was left (nothing changes then).
bool switchApiHost();

// Stores the list as "backuph" unless it already holds the same hosts in any
// order. True when the preference holds them afterwards.
bool saveBackupHosts(const std::vector<std::string>& hosts);
bool saveMainHost(const std::string& host);

// The user's resolver: nothing when none was entered; an error when the
// stored text does not decrypt.
std::expected<std::optional<std::string>, PayloadError> loadResolverHost();

// What withHostFailover does after a netErr: the next listed host, or a fresh
// list from the resolvers when none is left.
QCoro::Task<> failOverAfterNetError();

// Runs `call` up to `tries` times. An ApiResult (whatever its code) ends the
// loop; a netErr moves to another host first; any other failure is retried
// against the same host. noneHostErr when the tries are used up.
template <class Call>
std::invoke_result_t<Call&> withHostFailover(Call call, int tries) {
  while (tries > 0) {
    --tries;
    auto attempt = call();
    auto outcome = co_await std::move(attempt);
    if (outcome) co_return outcome;
    if (outcome.error() == BException::netErr) {
      auto failingOver = failOverAfterNetError();
      co_await std::move(failingOver);
    }
  }
  co_return std::unexpected(BException::noneHostErr);
}

}  // namespace tarnix::ui
