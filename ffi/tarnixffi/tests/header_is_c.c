/* Compiles the public header as C, the way a C caller includes it, and checks
 * each function's type as C sees it. */
#include "tarnixffi.h"

struct tarnixffi_c_view {
  void (*ipc_start)(void);
  void (*vpn_setup)(const char*, const char*);
  int32_t (*start_tun)(const char*);
  void (*start_system)(const char*);
  int32_t (*stop)(void);
  void (*ping_tcp)(const char* const*, int64_t);
  void (*panel_proxy_mode)(int64_t);
  char* (*native_extra_param)(void);
  void (*free_string)(char*);
  void (*event_sink_on_listen)(void (*)(const char*));
  void (*service_exit)(void);
};

const struct tarnixffi_c_view tarnixffi_c_view = {
    tarnix_ipc_start,
    tarnix_vpn_setup,
    tarno_start_tun,
    tarno_start_system,
    tarno_stop,
    tarnix_ping_tcp,
    tarnix_panel_proxy_mode,
    tarnix_native_extra_param,
    free_native_string,
    tarnix_event_sink_on_listen,
    tarnix_service_exit,
};
