// Shell calls that record what the shell asked for instead of reaching the
// service, the desktop or the process's end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/messenger.hpp"
#include "shell/shell_calls.hpp"

class QWidget;

namespace tarnix::shell::test {

struct FakeState {
  std::vector<std::string> log;  // one entry per call, with its arguments
  std::int32_t start_tun_code = 0;
  std::int32_t stop_code = 0;
  const char* extra = "build-digest";  // what the library's extra parameter gives
  void (*listener)(const char*) = nullptr;

  void reset() { *this = FakeState{}; }
};

FakeState& fake();
const ShellCalls& fake_calls();

// An empty view in place of the UI's, which would listen on the event channel itself.
QWidget* plain_view(channel::Messenger&, const std::vector<std::string>& arguments,
                    QWidget* parent);

}  // namespace tarnix::shell::test
