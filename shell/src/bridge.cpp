/*
 * Dispatches a method call by its name to a small handler, which checks the arguments, calls
 * through the ShellCalls table and answers the reply. Checks come before side effects, so a
 * rejected call changes nothing. The dispatcher owns the reply and handlers only borrow it, so
 * they must answer before they return. A name that matches no branch is answered as not
 * implemented.
 */
#include "shell/bridge.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::shell {

namespace {

constexpr const char* kNoParam = "no param";

// The string under `key` of a map argument, or nothing.
const std::string* map_text(const channel::MethodCall& call, std::string_view key) {
  if (!call.arguments) return nullptr;
  const auto* map = call.arguments->get<channel::ChannelMap>();
  if (map == nullptr) return nullptr;
  const auto it = map->find(key);
  if (it == map->end()) return nullptr;
  // Null as well when the value is not a string. The pointer refers into the call's own arguments,
  // so it must not be kept beyond the call.
  return it->second.get<std::string>();
}

// Accepts both integer widths and widens to 64 bits, so a 32-bit 2 and a 64-bit 2 give the same
// result; other types give nothing.
std::optional<std::int64_t> integer_argument(const channel::MethodCall& call) {
  if (!call.arguments) return std::nullopt;
  if (const auto* i32 = call.arguments->get<std::int32_t>()) return *i32;
  if (const auto* i64 = call.arguments->get<std::int64_t>()) return *i64;
  return std::nullopt;
}

void no_param(channel::MethodReply& reply) {
  reply.error(kNoParam, "");
}

void setup(const ShellCalls& calls, const channel::MethodCall& call, channel::MethodReply& reply) {
  const auto* env = map_text(call, "env");
  const auto* config = map_text(call, "config");
  if (env == nullptr || config == nullptr) return no_param(reply);
  calls.vpn_setup(env->c_str(), config->c_str());
  reply.success(true);
}

void start_tun(const ShellCalls& calls, const channel::MethodCall& call,
               channel::MethodReply& reply) {
  const auto* outbound = map_text(call, "outbound");
  if (outbound == nullptr) return no_param(reply);
  // The desktop stops pointing at the local inbound before the tunnel starts. It stays cleared
  // even if the start then fails.
  calls.clear_system_proxy();
  const std::int32_t code = calls.start_tun(outbound->c_str());
  const bool started = code <= 0;
  std::fputs(started ? "tarno_start_tun return ok \n" : "tarno_start_tun return failed \n", stdout);
  std::fflush(stdout);
  reply.success(started);
}

void start_system(const ShellCalls& calls, const channel::MethodCall& call,
                  channel::MethodReply& reply) {
  const auto* outbound = map_text(call, "outbound");
  if (outbound == nullptr) return no_param(reply);
  // The result is ignored: where the desktop setting cannot be written, the service is still
  // started and the reply is still true.
  calls.set_system_proxy();
  calls.start_system(outbound->c_str());
  reply.success(true);
}

void stop(const ShellCalls& calls, channel::MethodReply& reply) {
  // Cleared before the service stops, so desktop programs are not left pointing at a proxy that is
  // going away. The reply reflects only the stop code.
  calls.clear_system_proxy();
  reply.success(calls.stop() == 0);
}

void ping(const ShellCalls& calls, const channel::MethodCall& call, channel::MethodReply& reply) {
  const auto* list = call.arguments ? call.arguments->get<channel::ChannelList>() : nullptr;
  if (list == nullptr) return no_param(reply);
  // The texts are copied first, so the pointers stay valid and unmoved for the
  // whole call.
  std::vector<std::string> texts;
  for (const auto& item : *list) {
    // Items that are not text are skipped, so a list of two texts and a number passes a count of
    // 2.
    if (const auto* text = item.get<std::string>()) texts.push_back(*text);
  }
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const auto& text : texts)
    pointers.push_back(text.c_str());
  calls.ping_tcp(pointers.data(), static_cast<std::int64_t>(pointers.size()));
  reply.success(true);
}

void set_proxy_policy(const ShellCalls& calls, const channel::MethodCall& call,
                      channel::MethodReply& reply) {
  const auto mode = integer_argument(call);
  // Tests for presence, not value, so mode 0 is passed on like any other.
  if (!mode) return no_param(reply);
  calls.panel_proxy_mode(*mode);
  reply.success(true);
}

void extra(const ShellCalls& calls, channel::MethodReply& reply) {
  char* text = calls.native_extra_param();
  if (text == nullptr) return reply.error("read failed", "read failed");
  std::string copy(text);
  // The library's text goes back through its own release function, after the copy is taken and
  // before the empty check, so both outcomes release it.
  calls.free_native_string(text);
  if (copy.empty()) return reply.error("read failed", "read failed");
  reply.success(std::move(copy));
}

}  // namespace

void handle_bridge_call(const ShellCalls& calls, const channel::MethodCall& call,
                        std::unique_ptr<channel::MethodReply> reply) {
  const std::string& m = call.method;
  if (m == "setup") return setup(calls, call, *reply);
  if (m == "start_tun") return start_tun(calls, call, *reply);
  if (m == "start_system") return start_system(calls, call, *reply);
  if (m == "stop") return stop(calls, *reply);
  if (m == "ping") return ping(calls, call, *reply);
  if (m == "set_proxy_policy") return set_proxy_policy(calls, call, *reply);
  if (m == "did") return reply->success(calls.device_id_text());
  if (m == "echeck") return reply->success(calls.environment_check_text());
  if (m == "extra") return extra(calls, *reply);
  reply->not_implemented();
}

void register_bridge_channel(channel::Messenger& messenger, const ShellCalls& calls) {
  // The handler keeps a reference to the call table, which must therefore outlive the handler's
  // registration.
  messenger.set_method_handler(
      std::string(channel::kBridgeChannel),
      [&calls](const channel::MethodCall& call, std::unique_ptr<channel::MethodReply> reply) {
        handle_bridge_call(calls, call, std::move(reply));
      });
}

}  // namespace tarnix::shell
