// One user-visible text in both of the UI's languages. Pages write their pairs
// where they use them and let the localisation object pick one.
#pragma once

#include <string_view>

namespace tarnix::ui {

struct Tr {
  std::string_view en;
  std::string_view zh;
};

}  // namespace tarnix::ui
