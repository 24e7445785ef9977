// Every call the shell makes outside itself: into tarnixffi, the desktop's
// proxy setting, the device identity and the end of the process. The program
// uses the real ones; tests put fakes in their place.
#pragma once

#include <cstdint>
#include <string>

namespace tarnix::shell {

struct ShellCalls {
  // tarnixffi
  void (*ipc_start)();
  void (*vpn_setup)(const char* env, const char* config);
  std::int32_t (*start_tun)(const char* outbound);
  void (*start_system)(const char* outbound);
  std::int32_t (*stop)();
  void (*ping_tcp)(const char* const* items, std::int64_t count);
  void (*panel_proxy_mode)(std::int64_t mode);
  char* (*native_extra_param)();
  void (*free_native_string)(char* text);
  void (*event_sink_on_listen)(void (*on_native_event)(const char* text));
  void (*service_exit)();

  // the desktop's proxy setting
  bool (*set_system_proxy)();
  bool (*clear_system_proxy)();

  // the device identity
  std::string (*device_id_text)();
  std::string (*environment_check_text)();

  // Ends the process at once with the code, as the exit dialog's exit does
  // (the real one does not return).
  void (*terminate)(int code);

  static const ShellCalls& real();
};

}  // namespace tarnix::shell
