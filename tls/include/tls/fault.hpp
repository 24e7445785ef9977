// A broken invariant of the TLS client (a caller's fault, never the peer's):
// it stops the process with a message instead of becoming a TLS error.
#pragma once

#include <string_view>

namespace tarnix::tls {

[[noreturn]] void internal_fault(std::string_view what);

}  // namespace tarnix::tls
