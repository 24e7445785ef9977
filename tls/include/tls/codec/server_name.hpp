// Server names as the TLS client sends and reads them: DNS host-name
// validation, and the three-way classification of a received host name.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::tls {

// A DNS host name in the form a certificate can be issued for: ASCII labels of
// letters, digits, hyphens and underscores, 1 to 63 bytes each, not starting
// or ending with a hyphen, at most 253 bytes without a final dot (which is
// allowed), and a last label that is not all digits (so no IPv4 address text
// passes).
bool is_valid_dns_name(std::string_view name);

// The name sent in server_name: the configured name without one final dot.
std::string sni_host_name(std::string_view dns_name);

}  // namespace tarnix::tls
