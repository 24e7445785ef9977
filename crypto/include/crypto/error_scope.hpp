// Keeps libcrypto's per-thread error queue as it was before a call. Errors
// that a refused input leaves behind would otherwise show up in the next,
// unrelated caller's report; a mark drops exactly ours.
#pragma once

#include <openssl/err.h>

namespace tarnix::crypto {

class ErrorScope {
 public:
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

}  // namespace tarnix::crypto
