// The strict JSON reader and the records read with it: the core
// configuration, the user's environment, an outbound record, the outbound
// settings and the backend's flow report answer. The first byte picks the
// reader; the rest is the text.
#include <cstdint>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/json_value.hpp"
#include "core/config/config.hpp"
#include "core/config/outbound_record.hpp"
#include "core/config/outbound_spec.hpp"
#include "core/config/surface_env.hpp"

using namespace tarnix;

namespace {

// Errors are shown the way the service logs them, so their texts are built.
template <class R>
void show(const R& result) {
  if (!result) (void)result.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      show(core::config::read_config(text));
      break;
    case 1:
      show(core::config::read_surface_env(text));
      break;
    case 2: {
      auto record = core::config::parse_outbound_record(text);
      if (!record) (void)record.error().display();
      break;
    }
    case 3:
      show(core::config::read_outbound_spec(text));
      break;
    case 4:
      show(core::config::read_report_flow_response(text));
      break;
    default: {
      base::json::Reader reader(text);
      auto value = base::json::read_value(reader);
      if (value) {
        (void)base::json::describe(*value);
        show(reader.end_document());
      } else {
        (void)value.error().display();
      }
      break;
    }
  }
  return 0;
}
