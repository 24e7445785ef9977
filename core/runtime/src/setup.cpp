#include <mutex>
#include <optional>
#include <string>

#include "core/app/app_context.hpp"
#include "core/config/config.hpp"
#include "core/config/surface_env.hpp"
#include "core/runtime/flow_handler_factory.hpp"
#include "core/runtime/link_key.hpp"
#include "core/runtime/requests.hpp"
#include "core/runtime/runtime_state.hpp"
#include "crypto/payload_cipher.hpp"
#include "platform/physical_iface.hpp"
#include "platform/service_log.hpp"
#include "platform/service_settings.hpp"

namespace tarnix::core {
namespace {

// The configuration text and root directory of the last Setup that built a
// context. A Setup that repeats both byte for byte only refreshes the
// environment: building a context reads every rule file and the GeoIP
// database while the runtime state is locked.
struct SetupCacheEntry {
  std::string config;
  std::string rpath;
};

Breakable<std::optional<SetupCacheEntry>>& setup_cache() {
  static auto* cache = new Breakable<std::optional<SetupCacheEntry>>();
  return *cache;
}

void log(const std::string& line) {
  (void)platform::write_log_line(line);
}

RuntimeEnv runtime_env_of(const config::SurfaceEnv& env) {
  return RuntimeEnv{.token = env.token, .rpath = env.rpath, .flag = false, .uid = env.user.uid};
}

const CoreError kRuntimeLockErr = CoreError::setup("runtime lock err");

}  // namespace

std::int32_t handle_setup(std::string_view env_text, std::string_view config_text) {
  // 1. The environment, under the payload cipher. A cipher failure carries
  // the code 0, which must never reach the desktop side as success.
  auto decrypted = crypto::decrypt_payload(env_text, platform::service_payload_key());
  if (!decrypted) {
    const auto code = crypto::failure_code(decrypted.error());
    log("[setup] decrypt env failed, code:" + std::to_string(code));
    return decrypted.error() == crypto::PayloadFailure::Cipher ? kSetupFailed : code;
  }
  // 2.
  auto env = config::read_surface_env(*decrypted);
  if (!env) {
    log("[setup] parse env failed, err:" + env.error().display());
    return kSetupEnvInvalid;
  }
  // 3. The link key.
  if (!store_link_key(env->token)) {
    log("[setup] setup link transfer failed, code:-1");
    return kSetupFailed;
  }
  // 4. A new flow handler; a context already there keeps everything but its
  // traffic counters, which start again at zero.
  {
    auto flow = make_flow_handler(*env);
    auto slots = RuntimeState::get().slots().write();
    if (slots.broken()) {
      log("[setup] regist interface failed, err:" + kRuntimeLockErr.debug());
      return kSetupFailed;
    }
    slots->flow = std::move(flow);
    if (slots->context) slots->context = with_fresh_counters(*slots->context);
  }
  // 5. The cache stays locked until Setup returns.
  auto cache = setup_cache().write();
  if (cache.broken()) {
    log("[setup] setup cache lock poisoned");
    return kSetupFailed;
  }
  // 6.
  if (*cache && (*cache)->config == config_text && (*cache)->rpath == env->rpath) {
    auto updated = update_env(runtime_env_of(*env));
    if (!updated) {
      log("[setup] update env failed, err:" + updated.error().display());
      return kSetupFailed;
    }
    return kSetupOk;
  }
  // 7.
  auto config = config::read_config(config_text);
  if (!config) {
    log("[setup] parse config failed, err:" + ConfigError(config.error()).display());
    return kSetupConfigInvalid;
  }
  // 8. Without an interface the context is built all the same.
  relay::SocketOptions options;
  if (auto iface = platform::find_physical_iface()) {
    options.out_if_luid = iface->luid;
  } else {
    log("[setup] no physical interface yet, err:" + iface.error().display());
  }
  // 9. and 10. The context is built under the runtime lock, so nothing
  // else sees the state half updated; the failure is logged after release.
  std::optional<std::string> failure;
  {
    auto slots = RuntimeState::get().slots().write();
    if (slots.broken()) {
      failure = kRuntimeLockErr.display();
    } else {
      slots->env = runtime_env_of(*env);
      auto built = app::build_app_context(options, env->rpath, *config);
      if (built) {
        slots->context = std::make_shared<CoreContext>(CoreContext{std::move(*built)});
      } else {
        failure = std::move(built.error());
      }
    }
  }
  if (failure) {
    log("[setup] setup runtime failed, err:" + *failure);
    return kSetupFailed;
  }
  // 11.
  *cache = SetupCacheEntry{std::string(config_text), env->rpath};
  return kSetupOk;
}

}  // namespace tarnix::core
