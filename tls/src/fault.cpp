/*
 * Prints the reason to stderr and aborts, so internal_fault never returns.
 */
#include "tls/fault.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tarnix::tls {

void internal_fault(std::string_view what) {
  fmt::print(stderr, "TLS internal fault: {}\n", what);
  std::abort();
}

}  // namespace tarnix::tls
