/*
 * Builds CoreError values and renders them as text. The kind is the index into one table of names
 * and templates, and the payload fills the template's braces. Construction is split by payload:
 * with_text takes the kinds that hold a string, bare the ones that hold nothing, and each aborts
 * on a kind outside its own list.
 */
#include "core/error/core_error.hpp"

#include <cstdlib>

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using CoreKind = CoreErrorKind;

// In declaration order. DnsQuery leaves its text out of the Display text; the
// trailing blank of PingError and the doubled blank of Todo belong to the
// texts.
constexpr detail::VariantText kCoreTexts[] = {
    {"JoinErr", "{}"},
    {"Config", "{}"},
    {"LoadAclRule", "load acl rule file failed:{}"},
    {"LogSetUp", "log setup failed:{}"},
    {"DnsResolve", "dns resolve domian {} failed"},
    {"OutBoundError", "{}"},
    {"InboundError", "{}"},
    {"PingError", "ping relay not found tag "},
    {"ApiError", "api server error:{}"},
    {"SetUpErr", "setup env failed:{}"},
    {"BuildRuntime", "{}"},
    {"NoSupport", "not support feature for {}"},
    {"Todo", "TODO  for {}"},
    {"DnsQuery", "dns query failed"},
    {"Ignore", "ignore"},
    {"Unknow", "unknow"},
};
// 16 rows, so Unknow has to be 15. A kind added before it without a row stops the build here, but
// two swapped rows would pass.
static_assert(std::size(kCoreTexts) == static_cast<std::size_t>(CoreKind::Unknow) + 1);

}  // namespace

std::string_view core_debug_name(CoreErrorKind kind) {
  return detail::text_of(kCoreTexts, kind).name;
}

CoreError CoreError::with_text(Kind kind, std::string text) {
  switch (kind) {
    case CoreKind::LoadAclRule:
    case CoreKind::LogSetUp:
    case CoreKind::DnsResolve:
    case CoreKind::ApiError:
    case CoreKind::SetUpErr:
    case CoreKind::NoSupport:
    case CoreKind::Todo:
    case CoreKind::DnsQuery:
      return CoreError(kind, std::move(text));
    // Kinds that wrap another error or carry nothing end here, so this path can't pair them with a
    // string.
    default:
      std::abort();
  }
}

// A template holding {} must not get in here: with no payload, fmt would throw on the missing
// argument.
CoreError CoreError::bare(Kind kind) {
  switch (kind) {
    case CoreKind::PingError:
    case CoreKind::Ignore:
    case CoreKind::Unknow:
      return CoreError(kind, std::monostate{});
    default:
      std::abort();
  }
}

// Gives an empty string, not a failure, for a payload of another type. kNone is static so that the
// returned reference outlives the call; otherwise it refers into this error.
const std::string& CoreError::text() const {
  static const std::string kNone;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kNone;
}

std::string CoreError::display() const {
  return detail::render_display(detail::text_of(kCoreTexts, kind_).display, payload_);
}

std::string CoreError::debug() const {
  return detail::render_debug(core_debug_name(kind_), payload_);
}

}  // namespace tarnix::core
