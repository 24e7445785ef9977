// The eleven exported functions: each turns its C arguments into one request
// on the process's one ServiceLink and never lets an exception out.
#include "tarnixffi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "build_digest.hpp"
#include "ffi/app_msg.hpp"
#include "request_args.hpp"
#include "service_link.hpp"

namespace {

using tarnix::ffi::LinkError;
using tarnix::ffi::ServiceLink;

// Lets the unload hook see whether a link was ever made; calling link() there would create one
// just to stop it.
std::atomic<ServiceLink*> created{nullptr};

// Never destroyed: a call made while the process exits still finds it.
ServiceLink& link() {
  // The language runs this initializer once even when several threads arrive together. If the
  // allocation throws, the next call tries again.
  static ServiceLink* const instance = [] {
    tarnix::ffi::LinkOptions options;
    options.result_limit = std::chrono::milliseconds(TARNIX_FFI_RESULT_LIMIT_MS);
    auto* l = new ServiceLink(options);
    created.store(l);
    return l;
  }();
  return *instance;
}

// Joins the reader thread before this library's code goes away (unload or
// process exit), so the thread never runs unmapped code.
__attribute__((destructor)) void stop_link_on_unload() {
  // Only stops the link and does not delete it, so a later request still finds an object and gets
  // "not connected".
  if (auto* l = created.load()) l->stop();
}

std::int32_t code_of(LinkError error) {
  switch (error) {
    case LinkError::NotConnected:
      return TARNIX_FFI_NOT_CONNECTED;
    case LinkError::Timeout:
      return TARNIX_FFI_TIMEOUT;
    case LinkError::ConnectionLost:
      return TARNIX_FFI_CONNECTION_LOST;
    case LinkError::InvalidArgument:
      return TARNIX_FFI_INVALID_ARGUMENT;
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // about an enumerator left out above.
  return TARNIX_FFI_INTERNAL_ERROR;
}

// One line for a failed request; it names the request and the code, never the
// texts sent with it.
void report(const char* request, std::int32_t code) {
  // Stays NULL for a code that is not the library's own; such a code came from the service and is
  // printed as a number.
  const char* reason = nullptr;
  switch (code) {
    case TARNIX_FFI_NOT_CONNECTED:
      reason = "not connected to the service";
      break;
    case TARNIX_FFI_TIMEOUT:
      reason = "the service did not answer in time";
      break;
    case TARNIX_FFI_CONNECTION_LOST:
      reason = "the service connection was lost";
      break;
    case TARNIX_FFI_INVALID_ARGUMENT:
      reason = "invalid argument";
      break;
    case TARNIX_FFI_INTERNAL_ERROR:
      reason = "internal error";
      break;
  }
  if (reason != nullptr)
    std::fprintf(stderr, "tarnixffi: %s failed: %s\n", request, reason);
  else
    std::fprintf(stderr, "tarnixffi: %s failed: service code %d\n", request, code);
}

// Folds the service's code and the library's failures into one number. Blocks the calling thread
// until the answer, a drop or the result limit.
std::int32_t call(const tarnix::ffi::AppMsg& request, std::uint8_t kind) {
  auto code = link().call(request, kind);
  return code ? *code : code_of(code.error());
}

std::int32_t send(const tarnix::ffi::AppMsg& request) {
  auto sent = link().send(request);
  // 0 says only that the whole frame was written to the socket, not that the service has acted on
  // it.
  return sent ? 0 : code_of(sent.error());
}

std::int32_t start(const char* outbound, bool tun) {
  auto text = tarnix::ffi::text_arg(outbound);
  // Refused before the link is touched, so a bad text gives the same code whether or not the
  // service is running.
  if (!text) return TARNIX_FFI_INVALID_ARGUMENT;
  if (tun) return call(tarnix::ffi::StartTun{std::move(*text)}, tarnix::ffi::kResultStart);
  return call(tarnix::ffi::StartSystem{std::move(*text)}, tarnix::ffi::kResultStart);
}

// Runs `body`, turning any exception into the internal error code.
template <class F>
std::int32_t guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return TARNIX_FFI_INTERNAL_ERROR;
  }
}

}  // namespace

extern "C" {

void tarnix_ipc_start(void) {
  const std::int32_t code = guarded([] {
    const char* env = std::getenv("TARNIX_PIPE");
    // An empty TARNIX_PIPE counts as unset.
    link().start(env != nullptr && *env != '\0' ? env : "/run/tarnix/tarnix_service_pipe");
    return 0;
  });
  // An absent service is not reported here: start() returns nothing, so a non-zero code comes only
  // from an exception.
  if (code != 0) report("ipc start", code);
}

void tarnix_vpn_setup(const char* env, const char* config) {
  const std::int32_t code = guarded([&] {
    auto env_text = tarnix::ffi::text_arg(env);
    auto config_text = tarnix::ffi::text_arg(config);
    // Both texts are checked before anything is sent; one bad text refuses the whole request.
    if (!env_text || !config_text) return TARNIX_FFI_INVALID_ARGUMENT;
    return call(tarnix::ffi::Setup{std::move(*env_text), std::move(*config_text)},
                tarnix::ffi::kResultSetup);
  });
  // Any non-zero answer counts as a failure here, so -5 is reported, while the start functions
  // treat it as success.
  if (code != 0) report("setup", code);
}

int32_t tarno_start_tun(const char* outbound) {
  return guarded([&] { return start(outbound, true); });
}

void tarno_start_system(const char* outbound) {
  const std::int32_t code = guarded([&] { return start(outbound, false); });
  // Only positive codes are failures: a service code of 0 or below means started, and the
  // library's own codes are all positive.
  if (code > 0) report("start system", code);
}

int32_t tarno_stop(void) {
  // Waits for no answer, so the call returns once the frame is written.
  return guarded([] { return send(tarnix::ffi::Stop{}); });
}

void tarnix_ping_tcp(const char* const* items, int64_t count) {
  const std::int32_t code = guarded([&] {
    auto joined = tarnix::ffi::ping_items(items, count);
    if (!joined) return TARNIX_FFI_INVALID_ARGUMENT;
    // A count of 0 still sends a Ping, with an empty text.
    return send(tarnix::ffi::Ping{std::move(*joined)});
  });
  if (code != 0) report("ping", code);
}

void tarnix_panel_proxy_mode(int64_t mode) {
  const std::int32_t code = guarded(
      [&] { return send(tarnix::ffi::SetProxyPolicy{tarnix::ffi::proxy_mode_byte(mode)}); });
  if (code != 0) report("proxy mode", code);
}

char* tarnix_native_extra_param(void) {
  // Has its own handler instead of guarded(), because failure here is a NULL pointer, not a code.
  try {
    auto file = tarnix::ffi::own_library_file();
    if (!file) return nullptr;
    auto hex = tarnix::ffi::file_sha256_hex(*file);
    if (!hex) return nullptr;
    // malloc, so that free_native_string pairs with it whatever allocator C++ uses.
    auto* out = static_cast<char*>(std::malloc(hex->size() + 1));
    if (out == nullptr) return nullptr;
    // The extra byte is the terminating NUL: 64 digits take 65 bytes.
    std::memcpy(out, hex->c_str(), hex->size() + 1);
    return out;
  } catch (...) {
    return nullptr;
  }
}

void free_native_string(char* text) {
  std::free(text);
}

void tarnix_event_sink_on_listen(void (*on_native_event)(const char* text)) {
  (void)guarded([&] {
    // May be the first use of the link, which creates it without connecting. A callback stored
    // before tarnix_ipc_start is therefore in place for the first event.
    link().set_callback(on_native_event);
    return 0;
  });
}

void tarnix_service_exit(void) {
  const std::int32_t code = guarded([] { return send(tarnix::ffi::Exit{}); });
  if (code != 0) report("service exit", code);
}

}  // extern "C"
