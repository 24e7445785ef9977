// A configuration directory for context tests: rule files under "acl", a
// DNS section that names only loopback servers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::app::testing {

// A configuration whose resolvers point at `bare` (UDP) and a secure server
// that cannot be used yet, so that no test ever reaches the fallback resolver.
inline config::Config test_config(std::string bare = "127.0.0.1:9") {
  config::Config config;
  config.acl = config::acl_default();
  config.dns.platform = {.secure = "dot://127.0.0.1:9#dns.test", .bare = std::move(bare)};
  config.dns.local_dns = config::default_local_dns();
  config.ctl = {.report_log = false, .proxy_mode = 1};
  return config;
}

inline void write_rules(const test::TempDir& root, const std::string& relative,
                        std::string_view rules) {
  const auto path = root.path() / "acl" / relative;
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, std::string("[Rule]\n").append(rules));
}

}  // namespace tarnix::core::app::testing
