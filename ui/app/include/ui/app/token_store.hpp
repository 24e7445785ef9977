// Where the login token is kept: the desktop's secret service when one runs;
// otherwise a file in the user's configuration folder that only the user can
// read (said once on stderr).
#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

namespace tarnix::ui {

class TokenStore {
 public:
  // `fallback_file`: the file used without a secret service.
  explicit TokenStore(std::string fallback_file);
  // The user's store: service "tarnix", key "token"; the file
  // <config>/tarnix/token.
  static TokenStore& get();

  QCoro::Task<std::optional<std::string>> read();
  QCoro::Task<bool> write(std::string token);
  QCoro::Task<void> remove();

 private:
  std::string file_;
};

}  // namespace tarnix::ui
