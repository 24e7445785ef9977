#pragma once

#include <string>
#include <string_view>

namespace tarnix::ui {

// Writes the file whole or not at all: the text goes to a temporary file in
// the same folder, is flushed, and is renamed over the old one. The folder
// must exist.
bool writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace tarnix::ui
