/*
 * Builds a throwaway desktop session from environment variables, a temporary folder and a
 * dbus-daemon child, and reaches its settings by running the gsettings program. The constructor
 * sets the folder variables, starts the bus, waits for its address line and then publishes the
 * address. The accessors quote their arguments for the shell and rely on the command inheriting
 * this environment. The variables belong to the whole process, so two sessions alive at once would
 * redirect each other.
 */
#include "desktop_session.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <stdexcept>

namespace tarnix::test {

namespace {

// One argument for /bin/sh, in single quotes.
std::string quoted(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
    // quote and opens it again.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string gsettings(std::initializer_list<std::string_view> args) {
  std::string command = "gsettings";
  for (auto arg : args)
    command.append(" ").append(quoted(arg));
  return run_command(command);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate getenv's pointer. saved_ stays empty
  // for an unset variable, which is not the same as one set to an empty text.
  if (const char* old = ::getenv(name_.c_str())) saved_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (saved_)
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

DesktopSession::DesktopSession() : dir_("tarnix-desktop") {
  const auto config = dir_ / "config";
  std::filesystem::create_directory(config);
  // dconf-service inherits the bus's environment, so the folders are set
  // before the bus starts.
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config.string()));
  env_.push_back(std::make_unique<ScopedEnv>("GSETTINGS_BACKEND", "dconf"));
  if (::getenv("XDG_RUNTIME_DIR") == nullptr) {
    const auto runtime = dir_ / "runtime";
    // The XDG specification wants the runtime folder open to its owner only, hence the explicit
    // mode.
    if (::mkdir(runtime.c_str(), 0700) != 0) throw std::runtime_error("mkdir runtime failed");
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.string()));
  }
  bus_address_ = "unix:path=" + (dir_ / "bus").string();
  // A throw after this point skips the destructor, but the members are still destroyed in reverse
  // order: the bus, then the environment, then the folder.
  bus_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_,
                               "--print-address=1"},
      dir_ / "bus.log");
  // The address is printed once the bus listens.
  if (!bus_->started() || !bus_->wait_log("unix:path="))
    throw std::runtime_error("dbus-daemon did not start: " + bus_->log());
  env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_address_));
}

DesktopSession::~DesktopSession() {
  // The bus goes first, while its folder still exists; dconf-service leaves
  // when it loses the bus.
  bus_.reset();
}

std::string DesktopSession::get(std::string_view schema, std::string_view key) const {
  return trimmed(gsettings({"get", schema, key}));
}

void DesktopSession::set(std::string_view schema, std::string_view key,
                         std::string_view value) const {
  gsettings({"set", schema, key, value});
}

std::string DesktopSession::list(std::string_view schema) const {
  return gsettings({"list-recursively", schema});
}

}  // namespace tarnix::test
