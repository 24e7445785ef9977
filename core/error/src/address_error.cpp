/*
 * Turns an AddressError into text: the kind picks a row of one table, whose name serves the Debug
 * form and whose template, filled from the payload, the Display form.
 */
#include "core/error/address_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using K = AddressError::Kind;

// In declaration order; the type byte shows in decimal.
constexpr detail::VariantText kTexts[] = {
    {"AddressDomainInvalidEncoding", "address domain name must be UTF-8 encoding"},
    {"AddressTypeNotSupported", "address type not support ,type:{}"},
    {"AddressParseErr", "address parse from {}"},
    {"AddressReadFromBuf", "address parse from buffer occur error"},
    {"LookUp", "address domain lookup failed"},
    {"Io", "{}"},
};
// Io is 5, so six rows are required; a swapped pair of rows would still pass.
static_assert(std::size(kTexts) == static_cast<std::size_t>(K::Io) + 1);

}  // namespace

std::string_view AddressError::name(Kind kind) {
  return detail::text_of(kTexts, kind).name;
}

// type_not_supported(3) gives "address type not support ,type:3".
std::string AddressError::display() const {
  return detail::render_display(detail::text_of(kTexts, kind_).display, payload_);
}

std::string AddressError::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

}  // namespace tarnix::core
