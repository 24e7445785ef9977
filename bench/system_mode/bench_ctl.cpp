// Drives the service's pipe for the system-mode benchmark, one blocking
// request at a time:
//
//   tarnix_bench_ctl start --pipe PATH --env ENV.json --config CONFIG.json
//                          --settings SETTINGS.json --token TOKEN --id N [--tag TAG]
//                          [--mode system|tun]
//       Hello, Setup (the environment encrypted under the payload key), then
//       StartSystem (or StartTun with --mode tun) with a record whose settings
//       are encrypted under the token; succeeds once the core says Started.
//   tarnix_bench_ctl stop --pipe PATH [--wait-ms N]
//       Stop, then waits for the core's Terminal event.
//
// Every wait is bounded. Prints one line per answer ("setup 0", "start 0",
// "started", "terminal"); the exit status is 0 only when every step did what
// was asked.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/unique_fd.hpp"
#include "crypto/payload_cipher.hpp"
#include "ffi/app_msg.hpp"
#include "ffi/pipe_codec.hpp"
#include "tarnix/build_settings.hpp"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectLimit = 10s;
constexpr auto kResultLimit = 30s;
// The core says Started one second after it began, unless it ended first.
constexpr auto kStartedLimit = 20s;

class Pipe {
 public:
  // Retries until the service accepts and answers Hello: the pipe serves one
  // client at a time, and a client that raced another one is dropped.
  bool open(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (connect(path) && send(ffi::Hello{ffi::kPipeVersion})) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto reply = read(left); reply && std::holds_alternative<ffi::HelloReply>(*reply))
          return true;
      }
      ::poll(nullptr, 0, 50);
    }
    return false;
  }

  bool send(const ffi::AppMsg& msg) {
    auto frame = ffi::encode_frame(msg);
    if (!frame) return false;
    std::size_t done = 0;
    while (done < frame->size()) {
      const ssize_t n = ::send(fd_.get(), frame->data() + done, frame->size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next message, or nothing on end of stream, error or time-out.
  std::optional<ffi::AppMsg> read(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    return ffi::read_message_blocking(
        [&](std::uint8_t* out, std::size_t n) { return read_exact(out, n, deadline); });
  }

 private:
  bool connect(const std::string& path) {
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd_ || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool read_exact(std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = ::recv(fd_.get(), out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  base::UniqueFd fd_;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads messages until a Result of kind `kind` arrives; events on the way
// are dropped.
std::optional<std::int32_t> wait_result(Pipe& pipe, std::uint8_t kind) {
  const auto deadline = Clock::now() + kResultLimit;
  while (Clock::now() < deadline) {
    auto msg =
        pipe.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!msg) return std::nullopt;
    if (const auto* r = std::get_if<ffi::Result>(&*msg); r != nullptr && r->kind == kind)
      return r->code;
  }
  return std::nullopt;
}

// True when an event line starting with `want` arrives within `limit`; an
// event starting with `fail` first makes it false.
bool wait_event(Pipe& pipe, std::string_view want, std::string_view fail,
                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto msg =
        pipe.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!msg) return false;
    const auto* e = std::get_if<ffi::Event>(&*msg);
    if (e == nullptr) continue;
    if (e->line.starts_with(want)) return true;
    if (!fail.empty() && e->line.starts_with(fail)) {
      std::fprintf(stderr, "event: %s\n", e->line.c_str());
      return false;
    }
  }
  return false;
}

int usage() {
  std::fputs(
      "usage: tarnix_bench_ctl start --pipe PATH --env ENV.json --config CONFIG.json\n"
      "                              --settings SETTINGS.json --token TOKEN --id N [--tag TAG]\n"
      "                              [--mode system|tun]\n"
      "       tarnix_bench_ctl stop --pipe PATH [--wait-ms N]\n",
      stderr);
  return 2;
}

int start(std::map<std::string, std::string>& opt) {
  for (const char* key : {"pipe", "env", "config", "settings", "token", "id"})
    if (!opt.contains(key)) return usage();
  const std::string mode = opt.contains("mode") ? opt["mode"] : "system";
  if (mode != "system" && mode != "tun") return usage();
  const std::string& token = opt["token"];
  // The link key is the token's bytes: 32 of them make an AES-256 key.
  if (token.size() != 32) {
    std::fputs("the token must be 32 bytes\n", stderr);
    return 2;
  }
  const auto env = read_file(opt["env"]);
  const auto config = read_file(opt["config"]);
  const auto settings = read_file(opt["settings"]);
  if (!env || !config || !settings) {
    std::fputs("cannot read the env, config or settings file\n", stderr);
    return 2;
  }

  Pipe pipe;
  if (!pipe.open(opt["pipe"], kConnectLimit)) {
    std::fprintf(stderr, "no answer on %s\n", opt["pipe"].c_str());
    return 1;
  }
  if (!pipe.send(ffi::Setup{crypto::encrypt_payload(*env, build::kPayloadKey), *config})) return 1;
  const auto setup = wait_result(pipe, ffi::kResultSetup);
  if (!setup) {
    std::fputs("no Setup result\n", stderr);
    return 1;
  }
  std::printf("setup %d\n", *setup);
  if (*setup != 0) return 1;

  const std::span<const std::uint8_t, 32> key(reinterpret_cast<const std::uint8_t*>(token.data()),
                                              32);
  const std::string link = "enc://" + crypto::encrypt_payload(*settings, key);
  const std::string tag = opt.contains("tag") ? opt["tag"] : "bench";
  const long long id = std::stoll(opt["id"]);
  const std::string record = "{\"id\":" + std::to_string(id) + ",\"tag\":" + json_quoted(tag) +
                             ",\"settings\":" + json_quoted(link) + ",\"type\":\"ss\"}";
  const ffi::AppMsg request =
      mode == "tun" ? ffi::AppMsg(ffi::StartTun{record}) : ffi::AppMsg(ffi::StartSystem{record});
  if (!pipe.send(request)) return 1;
  const auto started = wait_result(pipe, ffi::kResultStart);
  if (!started) {
    std::fputs("no Start result\n", stderr);
    return 1;
  }
  std::printf("start %d\n", *started);
  if (*started != 0) return 1;
  // A Terminal of an earlier core may still be on its way; only Started counts.
  if (!wait_event(pipe, "Started|", {}, kStartedLimit)) {
    std::fputs("the core did not say Started\n", stderr);
    return 1;
  }
  std::puts("started");
  return 0;
}

int stop(std::map<std::string, std::string>& opt) {
  if (!opt.contains("pipe")) return usage();
  const auto wait =
      std::chrono::milliseconds(opt.contains("wait-ms") ? std::stoll(opt["wait-ms"]) : 20000);
  Pipe pipe;
  if (!pipe.open(opt["pipe"], kConnectLimit)) {
    std::fprintf(stderr, "no answer on %s\n", opt["pipe"].c_str());
    return 1;
  }
  if (!pipe.send(ffi::Stop{})) return 1;
  if (!wait_event(pipe, "Terminal|", {}, wait)) {
    std::fputs("no Terminal event\n", stderr);
    return 1;
  }
  std::puts("terminal");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (!key.starts_with("--") || i + 1 >= argc) return usage();
    opt[std::string(key.substr(2))] = argv[i + 1];
  }
  try {
    if (command == "start") return start(opt);
    if (command == "stop") return stop(opt);
  } catch (const std::exception& e) {  // a malformed number in the options
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return usage();
}
