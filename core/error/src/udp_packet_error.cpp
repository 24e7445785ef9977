/*
 * Renders UdpPacketError from a table, but fills the templates itself: the two "too short" kinds
 * carry a pair of counts, while the shared render helpers pass a single argument. display() and
 * debug() both choose by payload type: counts, then address, then neither.
 */
#include "core/error/udp_packet_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using UdpKind = UdpPacketError::Kind;

// In declaration order; the byte counts show needed first, then actual.
constexpr detail::VariantText kUdpTexts[] = {
    {"ShortForSalt", "packet too short for salt, at least {} bytes, but only {} bytes"},
    {"ShortForTag", "packet too short for tag, at least {} bytes, but only {} bytes"},
    {"BadAddress", "invalid address in packet, {}"},
    {"DecryptFailed", "decrypt payload failed"},
};
// Four rows, so DecryptFailed has to be 3.
static_assert(std::size(kUdpTexts) == static_cast<std::size_t>(UdpKind::DecryptFailed) + 1);

}  // namespace

std::string_view UdpPacketError::name(Kind kind) {
  return detail::text_of(kUdpTexts, kind).name;
}

std::string UdpPacketError::display() const {
  const std::string_view tmpl = detail::text_of(kUdpTexts, kind_).display;
  // One branch serves salt and tag, as tmpl already differs. Needed 32 and actual 7 read "at least
  // 32 bytes, but only 7 bytes".
  if (const auto* counts = std::get_if<Short>(&payload_))
    return fmt::format(fmt::runtime(tmpl), counts->needed, counts->actual);
  if (const auto* address = std::get_if<AddressError>(&payload_))
    return fmt::format(fmt::runtime(tmpl), address->display());
  // Returned without formatting, so braces in such a text would show as they stand.
  return std::string(tmpl);
}

// Counts give ShortForSalt(32, 7), an address its nested Debug form.
std::string UdpPacketError::debug() const {
  if (const auto* counts = std::get_if<Short>(&payload_))
    return fmt::format("{}({}, {})", name(kind_), counts->needed, counts->actual);
  if (const auto* address = std::get_if<AddressError>(&payload_))
    return fmt::format("{}({})", name(kind_), address->debug());
  return std::string(name(kind_));
}

}  // namespace tarnix::core
