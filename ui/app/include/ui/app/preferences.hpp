// The UI's preference store: typed values by key, kept in the user's
// configuration folder (QSettings, INI format). The login token is not kept
// here but in the token store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::ui {

class Preferences {
 public:
  // The process's store. Tests point it at a file of their own first.
  static Preferences& get();
  static void use_file(const std::string& path);

  std::optional<std::string> text(std::string_view key) const;
  bool set_text(std::string_view key, const std::string& value);
  std::optional<std::vector<std::string>> list(std::string_view key) const;
  bool set_list(std::string_view key, const std::vector<std::string>& values);
  std::optional<bool> flag(std::string_view key) const;
  bool set_flag(std::string_view key, bool value);
  std::optional<std::int64_t> integer(std::string_view key) const;
  bool set_integer(std::string_view key, std::int64_t value);
  void remove(std::string_view key);

 private:
  explicit Preferences(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty: the user's default location
};

}  // namespace tarnix::ui
