#include "core/error/core_error.hpp"

#include <fmt/format.h>

namespace tarnix::core {

std::string_view debug_name(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::JoinErr:
      return "JoinErr";
    case CoreErrorKind::Config:
      return "Config";
    case CoreErrorKind::LoadAclRule:
      return "LoadAclRule";
    case CoreErrorKind::LogSetUp:
      return "LogSetUp";
    case CoreErrorKind::DnsResolve:
      return "DnsResolve";
    case CoreErrorKind::OutBoundError:
      return "OutBoundError";
    case CoreErrorKind::InboundError:
      return "InboundError";
    case CoreErrorKind::PingError:
      return "PingError";
    case CoreErrorKind::ApiError:
      return "ApiError";
    case CoreErrorKind::SetUpErr:
      return "SetUpErr";
    case CoreErrorKind::BuildRuntime:
      return "BuildRuntime";
    case CoreErrorKind::NoSupport:
      return "NoSupport";
    case CoreErrorKind::Todo:
      return "Todo";
    case CoreErrorKind::DnsQuery:
      return "DnsQuery";
    case CoreErrorKind::Ignore:
      return "Ignore";
    case CoreErrorKind::Unknow:
      return "Unknow";
  }
  return "Unknow";
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string CoreError::display() const {
  switch (kind_) {
    case CoreErrorKind::LoadAclRule:
      return "load acl rule file failed:" + text_;
    case CoreErrorKind::LogSetUp:
      return "log setup failed:" + text_;
    case CoreErrorKind::DnsResolve:
      return "dns resolve domian " + text_ + " failed";
    case CoreErrorKind::PingError:
      return "ping relay not found tag ";
    case CoreErrorKind::ApiError:
      return "api server error:" + text_;
    case CoreErrorKind::SetUpErr:
      return "setup env failed:" + text_;
    case CoreErrorKind::NoSupport:
      return "not support feature for " + text_;
    case CoreErrorKind::Todo:
      return "TODO  for " + text_;
    case CoreErrorKind::DnsQuery:
      return "dns query failed";
    case CoreErrorKind::Ignore:
      return "ignore";
    case CoreErrorKind::Unknow:
      return "unknow";
    // Wrapping variants show the inner error's text unchanged.
    case CoreErrorKind::JoinErr:
    case CoreErrorKind::Config:
    case CoreErrorKind::OutBoundError:
    case CoreErrorKind::InboundError:
    case CoreErrorKind::BuildRuntime:
      return text_;
  }
  return text_;
}

std::string CoreError::debug() const {
  switch (kind_) {
    case CoreErrorKind::PingError:
    case CoreErrorKind::Ignore:
    case CoreErrorKind::Unknow:
      return std::string(debug_name(kind_));
    default:
      return fmt::format("{}({})", debug_name(kind_), debug_quote(text_));
  }
}

}  // namespace tarnix::core
