#pragma once

#include <string>
#include <vector>

namespace tarnix::shell {

// The program's arguments after its path, for the UI application. Each must be
// valid UTF-8; one that is not is handed on as an empty text.
std::vector<std::string> command_line_arguments(int argc, const char* const* argv);

}  // namespace tarnix::shell
