// Runs the physical interface discovery over the system's adapters of the
// network namespace it is started in and prints what it saw, one adapter a
// line, then the answer:
//   adapter <luid> <name> type=<t> status=<s> mac=<hex> description="<text>" kept=<0|1>
//   addresses=<a,b> probe <address>|none chosen <name> <found_by> <luid>      (exit 0) error <text>
//   (exit 1)
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "platform/physical_iface.hpp"
#include "platform/system_adapters.hpp"

namespace {

using tarnix::platform::Adapter;

std::string mac_text(const std::vector<std::uint8_t>& mac) {
  return mac.empty() ? "none" : fmt::format("{:02x}", fmt::join(mac, ":"));
}

std::string addresses_text(const Adapter& adapter) {
  std::vector<std::string> texts;
  for (const auto& address : adapter.unicast_addresses)
    texts.push_back(address.to_string());
  return texts.empty() ? "none" : fmt::format("{}", fmt::join(texts, ","));
}

// The system's adapters and probe, printed on their way to the selection.
class ReportingSource final : public tarnix::platform::AdapterSource {
 public:
  std::expected<std::vector<Adapter>, tarnix::base::IoError> list_adapters() override {
    auto adapters = system_.list_adapters();
    if (adapters) {
      for (const Adapter& a : *adapters) {
        fmt::print(
            "adapter {} {} type={} status={} mac={} description=\"{}\" kept={} addresses={}\n",
            a.luid, a.friendly_name, a.if_type, a.oper_status, mac_text(a.physical_address),
            a.description, tarnix::platform::passes_adapter_filter(a) ? 1 : 0, addresses_text(a));
      }
    }
    return adapters;
  }
  std::optional<boost::asio::ip::address_v4> route_probe() override {
    auto address = system_.route_probe();
    fmt::print("probe {}\n", address ? address->to_string() : "none");
    return address;
  }

 private:
  tarnix::platform::SystemAdapterSource system_;
};

}  // namespace

int main() {
  ReportingSource source;
  const auto found = tarnix::platform::find_physical_iface(source);
  if (!found) {
    fmt::print("error {}\n", found.error().display());
    return 1;
  }
  fmt::print("chosen {} {} {}\n", found->name, found->found_by, found->luid);
  return 0;
}
