/*
 * Fills the table of shell calls with lambdas that append a line to the one state behind fake().
 * The device and environment texts are the exception: they return fixed strings and log nothing.
 * Result codes and the extra text are read from the same state at call time, so a test sets them
 * before the shell asks.
 */
#include "fake_calls.hpp"

#include <fmt/format.h>

#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace tarnix::shell::test {

FakeState& fake() {
  // Made at first use and shared by the whole program. A reset assigns into this object, so
  // references to it stay valid.
  static FakeState state;
  return state;
}

const ShellCalls& fake_calls() {
  static const ShellCalls calls{
      .ipc_start = [] { fake().log.push_back("ipc_start"); },
      .vpn_setup =
          [](const char* env, const char* config) {
            fake().log.push_back(fmt::format("vpn_setup {} {}", env, config));
          },
      .start_tun =
          [](const char* outbound) {
            fake().log.push_back(fmt::format("start_tun {}", outbound));
            return fake().start_tun_code;
          },
      .start_system =
          [](const char* outbound) {
            fake().log.push_back(fmt::format("start_system {}", outbound));
          },
      .stop =
          [] {
            fake().log.push_back("stop");
            return fake().stop_code;
          },
      .ping_tcp =
          [](const char* const* items, std::int64_t count) {
            std::string line = fmt::format("ping {}", count);
            // Two items "a" and "b" are logged as "ping 2 a b"; a count of 0 leaves "ping 0".
            for (std::int64_t i = 0; i < count; ++i)
              line += fmt::format(" {}", items[i]);
            fake().log.push_back(line);
          },
      .panel_proxy_mode =
          [](std::int64_t mode) { fake().log.push_back(fmt::format("proxy_mode {}", mode)); },
      .native_extra_param = []() -> char* {
        fake().log.push_back("extra");
        // The caller gets a heap copy because free_native_string hands its argument to std::free,
        // which a string literal would not survive. A null extra gives null.
        return fake().extra ? ::strdup(fake().extra) : nullptr;
      },
      .free_native_string =
          [](char* text) {
            fake().log.push_back("free");
            std::free(text);
          },
      .event_sink_on_listen =
          [](void (*listener)(const char*)) {
            fake().log.push_back("on_listen");
            fake().listener = listener;
          },
      .service_exit = [] { fake().log.push_back("service_exit"); },
      .set_system_proxy =
          [] {
            fake().log.push_back("set_system_proxy");
            return true;
          },
      .clear_system_proxy =
          [] {
            fake().log.push_back("clear_system_proxy");
            return true;
          },
      .device_id_text = [] { return std::string("bios00112233445566778899aabbccddeeff"); },
      .environment_check_text = [] { return std::string("NONE|Maker|Model"); },
      .terminate = [](int code) { fake().log.push_back(fmt::format("terminate {}", code)); },
  };
  return calls;
}

QWidget* plain_view(channel::Messenger&, const std::vector<std::string>&, QWidget* parent) {
  // A parent, when given, owns the view and deletes it.
  return new QWidget(parent);
}

}  // namespace tarnix::shell::test
