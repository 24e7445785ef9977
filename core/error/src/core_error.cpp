#include "core/error/core_error.hpp"

#include <cstdlib>

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using K = CoreErrorKind;

// In declaration order. DnsQuery leaves its text out of the Display text; the
// trailing blank of PingError and the doubled blank of Todo belong to the
// texts.
constexpr detail::VariantText kTexts[] = {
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
static_assert(std::size(kTexts) == static_cast<std::size_t>(K::Unknow) + 1);

}  // namespace

std::string_view debug_name(CoreErrorKind kind) {
  return detail::text_of(kTexts, kind).name;
}

CoreError CoreError::with_text(Kind kind, std::string text) {
  switch (kind) {
    case K::LoadAclRule:
    case K::LogSetUp:
    case K::DnsResolve:
    case K::ApiError:
    case K::SetUpErr:
    case K::NoSupport:
    case K::Todo:
    case K::DnsQuery:
      return CoreError(kind, std::move(text));
    default:
      std::abort();
  }
}

CoreError CoreError::bare(Kind kind) {
  switch (kind) {
    case K::PingError:
    case K::Ignore:
    case K::Unknow:
      return CoreError(kind, std::monostate{});
    default:
      std::abort();
  }
}

const std::string& CoreError::text() const {
  static const std::string kNone;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kNone;
}

std::string CoreError::display() const {
  return detail::render_display(detail::text_of(kTexts, kind_).display, payload_);
}

std::string CoreError::debug() const {
  return detail::render_debug(debug_name(kind_), payload_);
}

}  // namespace tarnix::core
