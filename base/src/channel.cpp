/*
 * Gives ChannelErrc values a Boost error category, so that a closed channel can be reported as an
 * ordinary error_code.
 */
#include "base/channel.hpp"

#include <string>

namespace tarnix::base {
namespace {

class ChannelCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnix.channel"; }
  std::string message(int value) const override {
    switch (static_cast<ChannelErrc>(value)) {
      case ChannelErrc::closed:
        return "channel closed";
    }
    return "unknown channel error";
  }
};

}  // namespace

const boost::system::error_category& channel_category() noexcept {
  // One shared instance, because categories without an id compare by address: codes from a second
  // object would not be equal.
  static const ChannelCategory category;
  return category;
}

boost::system::error_code make_error_code(ChannelErrc e) noexcept {
  return {static_cast<int>(e), channel_category()};
}

}  // namespace tarnix::base
