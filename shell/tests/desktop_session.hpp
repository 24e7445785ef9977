// A private desktop session for tests of the shell's desktop integrations: a
// session bus of its own and a dconf database in a temporary folder, so that
// `gsettings` in the test process (and in the programs it starts) reads and
// writes these settings and never the user's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {

// Sets one environment variable of the test process (or removes it, for
// nullopt) for the object's lifetime, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Starts dbus-daemon on a socket in the session's folder and points the
// process at it: DBUS_SESSION_BUS_ADDRESS, XDG_CONFIG_HOME (dconf stores in
// <dir>/config/dconf/user), GSETTINGS_BACKEND=dconf, and XDG_RUNTIME_DIR when
// it was unset. The bus starts dconf-service on the first write; it ends
// with the bus. Throws std::runtime_error when the bus does not come up.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& bus_address() const { return bus_address_; }

  // `gsettings get`, its output trimmed ("'manual'", "1086"). Throws when
  // gsettings fails.
  std::string get(std::string_view schema, std::string_view key) const;
  // `gsettings set` with a value in GVariant text form. Throws on failure.
  void set(std::string_view schema, std::string_view key, std::string_view value) const;
  // `gsettings list-recursively`: every key of the schema and of its
  // children, one "schema key value" line each.
  std::string list(std::string_view schema) const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string bus_address_;
  std::unique_ptr<PeerProcess> bus_;
};

}  // namespace tarnix::test
