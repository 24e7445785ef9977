/*
 * Gathers the library's functions and the shell's own system calls in one table, so the window and
 * the channels work through a ShellCalls reference and can be given other functions.
 */
#include "shell/shell_calls.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/device_identity.hpp"
#include "shell/system_proxy.hpp"
#include "tarnixffi.h"

namespace tarnix::shell {

namespace {

std::string device_id() {
  return device_id_text();
}
std::string environment_check() {
  return environment_check_text();
}

// _Exit skips static destructors and exit handlers and need not flush stdio, hence the two flushes
// first.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

const ShellCalls& ShellCalls::real() {
  // Built on the first call and kept until the process ends, so holding the reference, as the
  // listen handler does, is fine.
  static const ShellCalls calls{
      .ipc_start = tarnix_ipc_start,
      .vpn_setup = tarnix_vpn_setup,
      .start_tun = tarno_start_tun,
      .start_system = tarno_start_system,
      .stop = tarno_stop,
      .ping_tcp = tarnix_ping_tcp,
      .panel_proxy_mode = tarnix_panel_proxy_mode,
      .native_extra_param = tarnix_native_extra_param,
      .free_native_string = ::free_native_string,
      .event_sink_on_listen = tarnix_event_sink_on_listen,
      .service_exit = tarnix_service_exit,
      .set_system_proxy = shell::set_system_proxy,
      .clear_system_proxy = shell::clear_system_proxy,
      .device_id_text = device_id,
      .environment_check_text = environment_check,
      .terminate = end_process,
  };
  return calls;
}

}  // namespace tarnix::shell
