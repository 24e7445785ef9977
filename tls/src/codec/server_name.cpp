/*
 * Checks whether a text has the form of a DNS host name and produces the form used for SNI. Both
 * functions drop one trailing dot, but sni_host_name does no checking, so its callers have to
 * validate the name first.
 */
#include "tls/codec/server_name.hpp"

#include <algorithm>
#include <cstddef>

namespace tarnix::tls {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, is_label_byte);
}

}  // namespace

bool is_valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // Measured after the trailing dot is gone, so the dot does not count towards the 253; "." alone
  // becomes empty and fails.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::string_view last;
  for (std::string_view rest = name;;) {
    auto dot = rest.find('.');
    last = rest.substr(0, dot);
    // Empty labels fail here, which rejects "a..b" and a second trailing dot.
    if (!is_valid_label(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

std::string sni_host_name(std::string_view dns_name) {
  if (dns_name.ends_with('.')) dns_name.remove_suffix(1);
  return std::string(dns_name);
}

}  // namespace tarnix::tls
